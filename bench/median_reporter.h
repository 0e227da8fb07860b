#pragma once

// The console table of Google Benchmark, plus each benchmark's median time, so that a
// benchmark program can end with the ratio of two benchmarks measured in the same run.

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace kl::bench {

enum class TimeKind { Wall, Cpu };

class MedianReporter final : public benchmark::ConsoleReporter {
public:
    explicit MedianReporter(TimeKind kind) : m_kind(kind) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) {
                m_failed = true;
            } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                m_median[run.run_name.function_name] =
                    m_kind == TimeKind::Wall ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // True when a benchmark reported an error.
    bool failed() const { return m_failed; }

    // The median time of the benchmark function `name`, in its unit; nullopt when it did not
    // run, or when any benchmark failed (a ratio with a failed side means nothing).
    std::optional<double> median(const std::string& name) const {
        auto it = m_median.find(name);
        if (m_failed || it == m_median.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    // Prints "ratio <what> (median … time): X (goal <= G)" for measured / baseline, or that it
    // was not measured. Returns the program's exit status: 1 when a benchmark failed.
    int printRatio(const std::string& measured, const std::string& baseline, const char* what,
                   double goal) const {
        auto top = median(measured);
        auto bottom = median(baseline);
        if (!top || !bottom) {
            std::printf("ratio: not measured (run both benchmarks without errors)\n");
            return m_failed ? 1 : 0;
        }
        std::printf("ratio %s (median %s time): %.3f (goal <= %g)\n", what,
                    m_kind == TimeKind::Wall ? "wall" : "CPU", *top / *bottom, goal);
        return 0;
    }

private:
    TimeKind m_kind;
    std::map<std::string, double> m_median;
    bool m_failed = false;
};

}  // namespace kl::bench
