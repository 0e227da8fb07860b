#include "platform/thread_priority.h"

#ifdef __linux__
#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace kl {

#ifdef __linux__
namespace {

// The kernel's struct sched_attr (include/uapi/linux/sched/types.h); the C library has no
// wrapper for sched_setattr.
struct SchedAttr {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
    std::uint32_t utilMin;
    std::uint32_t utilMax;
};

constexpr std::uint64_t kResetOnFork = 0x01;  // SCHED_FLAG_RESET_ON_FORK

// The turn the thread asks for. Since Linux 6.12 a normal thread's `runtime` is the length
// of its turn, and a thread with a shorter turn than the one running may take the processor
// when it wakes; the default here is 0.7 ms times one plus log2 of the cores. Older kernels
// ignore the field for normal threads.
constexpr std::uint64_t kTurnNs = 500'000;

}  // namespace

void preferPromptWakeups() {
    // Only a normal thread: a user who made the hub a batch or idle process meant it.
    if (sched_getscheduler(0) != SCHED_OTHER) {
        return;
    }
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);  // this thread's, on Linux
    if (nice == -1 && errno != 0) {
        return;
    }
    SchedAttr attr{};
    attr.size = sizeof attr;
    attr.policy = SCHED_OTHER;
    attr.flags = kResetOnFork;  // WebKit's threads and the tools the hub starts keep the defaults
    attr.nice = nice;           // unchanged: no more processor time than before, only sooner
    attr.runtime = kTurnNs;
    (void)syscall(SYS_sched_setattr, 0, &attr, 0U);
}

void runAsBackgroundWork() {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);  // this thread's, on Linux
    if (nice == -1 && errno != 0) {
        return;
    }
    // Ten steps weigh the thread about a tenth of a normal one when they compete for a core,
    // and as a batch thread it does not hold on to a core against a thread that has just
    // woken. On two cores the heartbeat benchmark's busy 99th percentile (host/heartbeat.h,
    // median of its runs) went from 1.0 ms (neither, four runs) to 0.75 ms (ten steps alone,
    // seven runs) and 0.44 ms (both, seven runs); the installs took as long. A thread the user
    // made an idle one stays one.
    if (sched_getscheduler(0) == SCHED_OTHER) {
        sched_param none{};
        (void)sched_setscheduler(0, SCHED_BATCH, &none);  // this thread's, on Linux
    }
    (void)setpriority(PRIO_PROCESS, 0, std::min(nice + 10, 19));
}

#else
void preferPromptWakeups() {}
void runAsBackgroundWork() {}
#endif

}  // namespace kl
