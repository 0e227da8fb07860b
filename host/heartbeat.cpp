#include "host/heartbeat.h"

#include <algorithm>
#include <cstdint>
#include <fstream>

#include <glib-unix.h>
#include <glib.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

namespace kl::host {

namespace {

// The processor time the calling thread has used, in milliseconds.
double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// How long the calling thread has waited for a core while ready to run, in milliseconds
// (the second field of the kernel's schedstat, in nanoseconds); 0 where it is not available.
double threadRunQueueWaitMs() {
    std::ifstream in("/proc/thread-self/schedstat");
    unsigned long long onCpu = 0;
    unsigned long long waited = 0;
    if (!(in >> onCpu >> waited)) {
        return 0;
    }
    return static_cast<double>(waited) / 1e6;
}

}  // namespace

struct HeartbeatSources {
    static gboolean timeoutFired(gpointer self) {
        static_cast<Heartbeat*>(self)->beat();
        return G_SOURCE_REMOVE;
    }

    static gboolean wakeupFired(gint fd, GIOCondition, gpointer self) {
        std::uint64_t expirations = 0;
        (void)!read(fd, &expirations, sizeof expirations);
        static_cast<Heartbeat*>(self)->beat();
        return G_SOURCE_CONTINUE;
    }
};

Heartbeat::Heartbeat(std::filesystem::path log, std::function<bool()> busy, Source source)
    : m_log(std::move(log)), m_busy(std::move(busy)), m_start(std::chrono::steady_clock::now()) {
    m_beats.reserve(1 << 16);
    m_cpuMs = threadCpuMs();
    m_waitMs = threadRunQueueWaitMs();
    if (source == Source::wakeup) {
        // steady_clock is CLOCK_MONOTONIC here, so a due time converts as it is.
        m_timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (m_timerFd >= 0) {
            m_source = g_unix_fd_add_full(G_PRIORITY_DEFAULT, m_timerFd, G_IO_IN,
                                          &HeartbeatSources::wakeupFired, this, nullptr);
        }
    }
    schedule();
}

Heartbeat::~Heartbeat() {
    if (m_source != 0) {
        g_source_remove(m_source);
    }
    if (m_timerFd >= 0) {
        close(m_timerFd);
    }
    std::ofstream out(m_log);
    out.setf(std::ios::fixed);
    out.precision(3);
    for (const Beat& b : m_beats) {
        out << b.atMs << ' ' << b.lateMs << ' ' << (b.busy ? 1 : 0) << ' ' << b.cpuMs << ' '
            << b.waitMs << '\n';
    }
}

void Heartbeat::schedule() {
    // Each beat is due a period after the previous one ran, so one late beat is counted once.
    m_due = std::chrono::steady_clock::now() + kPeriod;
    if (m_timerFd >= 0) {
        auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(m_due.time_since_epoch()).count();
        itimerspec at{};
        at.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        at.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        timerfd_settime(m_timerFd, TFD_TIMER_ABSTIME, &at, nullptr);
        return;
    }
    // The priority of input events: a beat runs as late as a key press would be handled.
    m_source = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(kPeriod.count()),
                                  &HeartbeatSources::timeoutFired, this, nullptr);
}

void Heartbeat::beat() {
    auto now = std::chrono::steady_clock::now();
    using Ms = std::chrono::duration<double, std::milli>;
    double late = std::max(0.0, Ms(now - m_due).count());
    double cpu = threadCpuMs();
    double waited = threadRunQueueWaitMs();
    m_beats.push_back(
        {Ms(now - m_start).count(), late, m_busy(), cpu - m_cpuMs, waited - m_waitMs});
    m_cpuMs = cpu;
    m_waitMs = waited;
    schedule();
}

}  // namespace kl::host
