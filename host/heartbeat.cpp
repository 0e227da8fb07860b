#include "host/heartbeat.h"

#include <algorithm>
#include <fstream>

#include <glib.h>

namespace kl::host {

Heartbeat::Heartbeat(std::filesystem::path log, std::function<bool()> busy)
    : m_log(std::move(log)), m_busy(std::move(busy)), m_start(std::chrono::steady_clock::now()) {
    m_beats.reserve(1 << 16);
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
        out << b.atMs << ' ' << b.lateMs << ' ' << (b.busy ? 1 : 0) << '\n';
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
    self->m_beats.push_back({Ms(now - self->m_start).count(), late, self->m_busy()});
    // Each beat is due a period after the previous one ran, so one late beat is counted once.
    self->schedule();
    return G_SOURCE_REMOVE;
}

}  // namespace kl::host
