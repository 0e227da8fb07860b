#pragma once

// A heartbeat on the user-interface thread, for measuring how responsive the window stays
// while the hub works: a beat due every few milliseconds, handled at the priority of input
// events, records how late it ran. Off unless KITELANE_HEARTBEAT_LOG names a file; when the
// window has closed, one line per beat is written there:
//   <ms since the heartbeat started> <ms late> <1 while a download task is active, else 0>
//   <ms of processor time the thread used since the beat before>
//   <ms the thread was ready to run but waited for a core, since the beat before>
// The last two tell why a beat was late: the thread was working (processor time as long as
// the wait), or waited for a core (the machine was busy), or neither (it was blocked: the
// disk, a lock, another process).
//
// Each beat arrives the way a key press does: a descriptor that becomes readable at its
// moment (a timer descriptor of the kernel) wakes the main loop, so a beat is late only by
// what keeps the thread from reacting. A GLib timeout would also be late by GLib's rounding:
// the loop sleeps until a timeout in whole milliseconds, so a timeout due 3.2 ms after some
// other wake-up runs 0.8 ms late with nothing else to do. KITELANE_HEARTBEAT_SOURCE=timeout
// measures with such a timeout instead, to compare the two.

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

namespace kl::host {

inline constexpr char kHeartbeatVariable[] = "KITELANE_HEARTBEAT_LOG";
inline constexpr char kHeartbeatSourceVariable[] = "KITELANE_HEARTBEAT_SOURCE";

class Heartbeat {
public:
    static constexpr std::chrono::milliseconds kPeriod{4};

    enum class Source {
        // A timer descriptor watched by the main loop (where the system has one).
        wakeup,
        // A GLib timeout.
        timeout,
    };

    // `busy` tells whether the hub is working (read on every beat).
    Heartbeat(std::filesystem::path log, std::function<bool()> busy,
              Source source = Source::wakeup);
    ~Heartbeat();
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

private:
    struct Beat {
        double atMs;
        double lateMs;
        bool busy;
        double cpuMs;
        double waitMs;
    };
    friend struct HeartbeatSources;  // the main loop's callbacks
    void beat();
    void schedule();

    std::filesystem::path m_log;
    std::function<bool()> m_busy;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_due;
    double m_cpuMs = 0;
    double m_waitMs = 0;
    int m_timerFd = -1;  // the wakeup source's descriptor, -1 with a timeout
    unsigned m_source = 0;
    std::vector<Beat> m_beats;
};

}  // namespace kl::host
