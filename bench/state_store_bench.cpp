// How long a save of the local state can hold the UI thread: write_local_state of a 1 MiB
// document (temporary file, write, flush to disk, rename, flush of the folder), against the
// bare cost of putting the same 1 MiB on the same disk (open, write, flush, close). Both use
// wall-clock time, since most of a save is waiting for the disk. The median of each and
// their ratio are printed at the end.

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "bench/median_reporter.h"
#include "host/state_store.h"

namespace {

namespace fs = std::filesystem;

const std::string& payload() {
    // A JSON-like text of exactly the largest size a save accepts.
    static const std::string text = [] {
        std::string out = "{\"runtime\":\"";
        while (out.size() < kl::host::kLocalStateLimitBytes - 2) {
            out.push_back(static_cast<char>('a' + out.size() % 26));
        }
        return out + "\"}";
    }();
    return text;
}

// A private folder in the working folder, removed at the end. The system's temporary folder
// may be in memory, where a flush costs nothing; run the benchmark from a folder on the disk
// that holds the user's data.
const fs::path& benchFolder() {
    static const fs::path folder = [] {
        std::string pattern = (fs::current_path() / "kitelane-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        return fs::path(pattern);
    }();
    return folder;
}

void BM_WriteLocalState(benchmark::State& state) {
    kl::host::Environment env =
        kl::host::fixedEnvironment({{"XDG_DATA_HOME", benchFolder().string()}});
    for (auto _ : state) {
        auto written = kl::host::writeLocalState(payload(), env);
        if (!written.ok()) {
            state.SkipWithError(written.error().c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload().size()));
}

void BM_BareWriteAndFlush(benchmark::State& state) {
    const fs::path file = benchFolder() / "bare.json";
    for (auto _ : state) {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool ok = fd >= 0 &&
                  ::write(fd, payload().data(), payload().size()) ==
                      static_cast<ssize_t>(payload().size()) &&
                  ::fsync(fd) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        if (!ok) {
            state.SkipWithError("the bare write failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload().size()));
}

BENCHMARK(BM_BareWriteAndFlush)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5)
    ->Repetitions(9)
    ->ReportAggregatesOnly();
BENCHMARK(BM_WriteLocalState)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5)
    ->Repetitions(9)
    ->ReportAggregatesOnly();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    payload();
    kl::bench::MedianReporter reporter(kl::bench::TimeKind::Wall);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    int status = reporter.failed() ? 1 : 0;
    auto bare = reporter.median("BM_BareWriteAndFlush");
    auto save = reporter.median("BM_WriteLocalState");
    if (bare && save) {
        std::printf("payload: %zu bytes\n", payload().size());
        std::printf("median write_local_state: %.2f ms; bare write + flush: %.2f ms; ratio %.2f\n",
                    *save, *bare, *save / *bare);
    } else {
        std::printf("median: not measured (run both benchmarks without errors)\n");
    }
    std::error_code ignored;
    fs::remove_all(benchFolder(), ignored);
    return status;
}
