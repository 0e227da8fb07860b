#include "platform/loop_glib.h"

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

namespace kl {
namespace {

using namespace std::chrono_literals;

// Each test runs its loop on a private context, iterated here until `done` holds.
class GlibLoopTest : public ::testing::Test {
protected:
    ~GlibLoopTest() override { g_main_context_unref(context); }

    bool iterateUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
        bool expired = false;
        GSource* deadline = g_timeout_source_new(static_cast<guint>(timeout.count()));
        g_source_set_callback(
            deadline,
            [](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &expired, nullptr);
        g_source_attach(deadline, context);
        while (!done() && !expired) {
            g_main_context_iteration(context, TRUE);
        }
        g_source_destroy(deadline);
        g_source_unref(deadline);
        return done();
    }

    // Runs what is ready now without waiting.
    void iterateReady() {
        while (g_main_context_iteration(context, FALSE)) {
        }
    }

    GMainContext* context = g_main_context_new();
};

TEST_F(GlibLoopTest, PostedTasksRunLaterInOrderWhateverThreadPostedThem) {
    GlibLoop loop(context);
    std::vector<int> order;
    loop.post([&] {
        order.push_back(1);
        loop.post([&] { order.push_back(4); });  // after everything queued before it
    });
    loop.post([&] { order.push_back(2); });
    loop.post([&] { order.push_back(3); });
    EXPECT_TRUE(order.empty()) << "post never runs the task at once";
    ASSERT_TRUE(iterateUntil([&] { return order.size() == 4; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));

    std::vector<int> fromThreads;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 250; ++i) {
                loop.post([&fromThreads, t, i] { fromThreads.push_back(t * 1000 + i); });
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(iterateUntil([&] { return fromThreads.size() == 1000; }));
    // Each thread's tasks keep their order.
    std::vector<int> last(4, -1);
    for (int value : fromThreads) {
        int t = value / 1000;
        EXPECT_GT(value % 1000, last[t]);
        last[t] = value % 1000;
    }
}

TEST_F(GlibLoopTest, TimersFireOnceAfterTheirDelayUnlessCancelled) {
    GlibLoop loop(context);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    std::map<std::string, std::chrono::milliseconds> fired;
    auto record = [&](std::string name) {
        return [&fired, &start, name] {
            EXPECT_EQ(fired.count(name), 0u) << name << " fired twice";
            fired[name] =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        };
    };
    TimerId late = loop.runAfter(350ms, record("late"));
    loop.runAfter(20ms, record("early"));
    TimerId cancelled = loop.runAfter(10ms, record("cancelled"));
    // A timer's task may cancel another timer, even one that is due in the same turn. The two
    // are due together, so their order does not depend on how fast the machine is: timers
    // due at the same time run in the order they were started.
    TimerId victim = 0;
    loop.runAfter(10ms, [&] {
        record("canceller")();
        loop.cancel(victim);
    });
    victim = loop.runAfter(10ms, record("victim"));
    loop.cancel(cancelled);
    loop.cancel(999);  // unknown ids are ignored

    ASSERT_TRUE(iterateUntil([&] { return fired.count("late") == 1; }));
    EXPECT_EQ(fired.size(), 3u);
    EXPECT_EQ(fired.count("victim") + fired.count("cancelled"), 0u);
    EXPECT_GE(fired["early"], 20ms);
    EXPECT_GE(fired["late"], 350ms);
    loop.cancel(late);  // a timer that already fired
}

TEST_F(GlibLoopTest, NothingPendingRunsAfterTheLoopIsGone) {
    bool ran = false;
    {
        GlibLoop loop(context);
        loop.post([&] { ran = true; });
        loop.runAfter(0ms, [&] { ran = true; });
    }
    iterateReady();
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kl
