#pragma once

// A heartbeat on the user-interface thread, for measuring how responsive the window stays
// while the hub works: a timer due every few milliseconds at the priority of input events
// records how late each beat ran. Off unless KITELANE_HEARTBEAT_LOG names a file; when the
// window has closed, one line per beat is written there:
//   <ms since the heartbeat started> <ms late> <1 while a download task is active, else 0>
//   <ms of processor time the thread used since the beat before>
//   <ms the thread was ready to run but waited for a core, since the beat before>
// The last two tell why a beat was late: the thread was working (processor time as long as
// the wait), or waited for a core (the machine was busy), or neither (it was blocked: the
// disk, a lock, another process).

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

namespace kl::host {

inline constexpr char kHeartbeatVariable[] = "KITELANE_HEARTBEAT_LOG";

class Heartbeat {
public:
    static constexpr std::chrono::milliseconds kPeriod{4};

    // `busy` tells whether the hub is working (read on every beat).
    Heartbeat(std::filesystem::path log, std::function<bool()> busy);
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
    static int beat(void* self);
    void schedule();

    std::filesystem::path m_log;
    std::function<bool()> m_busy;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_due;
    double m_cpuMs = 0;
    double m_waitMs = 0;
    unsigned m_source = 0;
    std::vector<Beat> m_beats;
};

}  // namespace kl::host
