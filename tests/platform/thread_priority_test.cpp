#include "platform/thread_priority.h"

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

namespace kl {
namespace {

// The calling thread's turn length as the kernel reports it (Linux 6.6 and later), if it does.
std::optional<long long> turnNs() {
    std::ifstream in("/proc/thread-self/sched");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("se.slice", 0) == 0) {
            return std::stoll(line.substr(line.find(':') + 1));
        }
    }
    return std::nullopt;
}

int niceOfThisThread() {
    errno = 0;
    return getpriority(PRIO_PROCESS, 0);
}

// Run in a thread of its own, so that the test's own thread keeps its defaults.
TEST(ThreadPriority, ShortensOnlyTheCallersTurnAndKeepsItsNiceness) {
    std::thread([] {
        // A hub started with `nice` stays as nice as it was started.
        ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 3), 0);
        std::optional<long long> before = turnNs();

        preferPromptWakeups();

        EXPECT_EQ(niceOfThisThread(), 3);
        std::optional<long long> after = turnNs();
        if (!before || !after) {
            GTEST_SKIP() << "the kernel does not report a thread's turn";
        }
        EXPECT_LE(*after, *before);
        std::optional<long long> child;
        int childNice = 0;
        std::thread([&child, &childNice] {
            child = turnNs();
            childNice = niceOfThisThread();
        }).join();
        EXPECT_EQ(child, before) << "a thread started afterwards has the default turn";
        EXPECT_EQ(childNice, 3);
    }).join();
}

TEST(ThreadPriority, BackgroundWorkIsTenStepsNicerUpToTheLimitAndOnlyForItsThread) {
    const int callerNice = niceOfThisThread();
    for (auto [start, expected] : {std::pair{0, 10}, std::pair{5, 15}, std::pair{15, 19}}) {
        SCOPED_TRACE(start);
        std::thread([start = start, expected = expected] {
            ASSERT_EQ(setpriority(PRIO_PROCESS, 0, start), 0);
            runAsBackgroundWork();
            EXPECT_EQ(niceOfThisThread(), expected);
            EXPECT_EQ(sched_getscheduler(0), SCHED_BATCH);
            int childNice = 0;
            int childPolicy = -1;
            std::thread([&childNice, &childPolicy] {
                childNice = niceOfThisThread();
                childPolicy = sched_getscheduler(0);
            }).join();
            EXPECT_EQ(childNice, expected) << "the threads it starts inherit it";
            EXPECT_EQ(childPolicy, SCHED_BATCH);
        }).join();
    }
    EXPECT_EQ(niceOfThisThread(), callerNice) << "the caller's thread alone";
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);

    // A thread the user made an idle one stays one.
    std::thread([] {
        sched_param none{};
        ASSERT_EQ(sched_setscheduler(0, SCHED_IDLE, &none), 0);
        runAsBackgroundWork();
        EXPECT_EQ(sched_getscheduler(0), SCHED_IDLE);
    }).join();
}

}  // namespace
}  // namespace kl
