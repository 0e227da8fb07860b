#include "host/heartbeat.h"

#include <algorithm>
#include <fstream>

#include <glib.h>
#include <time.h>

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

Heartbeat::Heartbeat(std::filesystem::path log, std::function<bool()> busy)
    : m_log(std::move(log)), m_busy(std::move(busy)), m_start(std::chrono::steady_clock::now()) {
    m_beats.reserve(1 << 16);
    m_cpuMs = threadCpuMs();
    m_waitMs = threadRunQueueWaitMs();
    schedule();
}

Heartbeat::~Heartbeat() {
    if (m_source != 0) {
        g_source_remove(m_source);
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
    m_due = std::chrono::steady_clock::now() + kPeriod;
    // The priority of input events: a beat runs as late as a key press would be handled.
    m_source = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(kPeriod.count()),
                                  &Heartbeat::beat, this, nullptr);
}

int Heartbeat::beat(void* data) {
    auto* self = static_cast<Heartbeat*>(data);
    auto now = std::chrono::steady_clock::now();
    using Ms = std::chrono::duration<double, std::milli>;
    double late = std::max(0.0, Ms(now - self->m_due).count());
    double cpu = threadCpuMs();
    double waited = threadRunQueueWaitMs();
    self->m_beats.push_back({Ms(now - self->m_start).count(), late, self->m_busy(),
                             cpu - self->m_cpuMs, waited - self->m_waitMs});
    self->m_cpuMs = cpu;
    self->m_waitMs = waited;
    // Each beat is due a period after the previous one ran, so one late beat is counted once.
    self->schedule();
    return G_SOURCE_REMOVE;
}

}  // namespace kl::host
