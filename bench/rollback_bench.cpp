// Going back to the kept version of a 256 MiB tool: the time from the rollback button's action
// (runToolAction with the kind rollBack, as the detail view's button reaches it) to the state
// that records the old version in place, with the worker thread, the loop and the real folders
// of the app; and, for comparison, the folder swap alone (rollBackTool until the kept version
// is `current`). The version the rollback replaces is removed after that moment, off the
// measured path; the third figure is the whole worker job with that removal.
//
// Each round lays out a tool with two complete versions of 256 MiB each (one file of distinct
// bytes and the hub's receipt), flushed to disk, in a folder beside the working folder (not
// /tmp, which may live in memory). Goal: under 100 ms from the button to the old version in
// place.
//
//   rollback_bench [--benchmark_repetitions=N]     (default 7 rounds)

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "bench/median_reporter.h"
#include "core/install_receipt.h"
#include "core/lifecycle_actions.h"
#include "platform/http.h"
#include "platform/manual_loop.h"
#include "platform/random.h"
#include "platform/tool_folders.h"
#include "platform/worker.h"
#include "tests/core/test_manifests.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kToolBytes = 256ull << 20;
constexpr std::string_view kToolId = "batch_rename";

fs::path g_data;

// Writes a version folder: one file of kToolBytes (bytes from `seed`) and the receipt.
void writeVersion(const fs::path& folder, const std::string& version, unsigned seed) {
    fs::create_directories(folder);
    std::ofstream out(folder / "batch_rename.exe", std::ios::binary);
    std::mt19937_64 bytes(seed);
    std::string chunk(1 << 20, '\0');
    for (std::uint64_t written = 0; written < kToolBytes; written += chunk.size()) {
        for (std::size_t i = 0; i < chunk.size(); i += 8) {
            std::uint64_t word = bytes();
            std::memcpy(chunk.data() + i, &word, 8);
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    out.close();
    kl::InstallReceipt receipt;
    receipt.toolId = std::string(kToolId);
    receipt.version = version;
    receipt.packageSha256 = std::string(64, version[0] == '1' ? '1' : '2');
    receipt.packageBytes = kToolBytes;
    receipt.signerKeySha256 = std::string(64, 'f');
    receipt.entryCommand = "batch_rename.exe";
    receipt.verifiedAt = "2026-06-01T00:00:00.000Z";
    std::ofstream(folder / ".kitelane-receipt.json") << kl::toJsonText(kl::toJson(receipt));
}

// installed-tools/<id>: 2.0.0 in place, 1.0.0 kept; on disk, not only in the page cache.
void layOut() {
    fs::path tool = kl::installedToolFolder(g_data, kToolId);
    fs::remove_all(tool);
    writeVersion(tool / "current", "2.0.0", 2);
    writeVersion(tool / "previous", "1.0.0", 1);
    ::sync();
}

kl::ToolManifest manifest() {
    return kl::manifestFromJson(kl::testing::validManifestJson(std::string(kToolId), "2.0.0"))
        .value();
}

class NoNetwork final : public kl::HttpClient {
public:
    kl::HttpRequestId start(kl::HttpRequest, kl::HttpHandlers) override {
        std::fprintf(stderr, "a rollback asked for the network\n");
        std::abort();
    }
    void cancel(kl::HttpRequestId) override {}
};

void BM_RollbackButtonToOldVersionInPlace(benchmark::State& state) {
    const kl::ToolManifest tool = manifest();
    for (auto _ : state) {
        layOut();
        kl::ManualLoop loop;
        kl::SeededRandom random{7};
        NoNetwork http;
        kl::HubRuntimeState runtime;
        kl::LifecyclePatch installed;
        installed.status = kl::ToolStatus(kl::ToolStatusKind::Installed);
        installed.installedVersion = std::string("2.0.0");
        runtime.lifecycleStates = kl::upsertLifecycleState({}, tool, installed);
        Clock::time_point start;
        {
            kl::ThreadWorker worker;
            kl::ToolActionPorts ports{
                kl::InstallPorts{loop, http, worker, loop, random, g_data, {}, nullptr}};
            ports.runtime = [&]() -> const kl::HubRuntimeState& { return runtime; };
            kl::HubSettings settings;
            ports.settings = [&]() -> const kl::HubSettings& { return settings; };
            ports.updateRuntime = [&](kl::RuntimeUpdater step) { runtime = step(runtime); };
            ports.navigate = [](std::string_view) {};
            ports.selectTool = [](std::string_view) {};
            ports.schedule = [](std::chrono::milliseconds, std::function<void()>) {};
            auto inPlace = [&] {
                return kl::lifecycleStateFor(runtime.lifecycleStates, tool).installedVersion ==
                       "1.0.0";
            };
            start = Clock::now();
            kl::runToolAction(kl::ToolActionKind::RollBack, tool, ports);
            loop.runUntil(inPlace, std::chrono::seconds(30));
            Clock::time_point end = Clock::now();
            if (!inPlace()) {
                state.SkipWithError("the rollback did not complete");
                break;
            }
            state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        }  // the worker finishes removing the replaced version before the next round
    }
}

void BM_RollbackFolderSwapOnly(benchmark::State& state) {
    for (auto _ : state) {
        layOut();
        Clock::time_point start = Clock::now();
        Clock::time_point inPlace;
        kl::Status<std::string> done =
            kl::rollBackTool(g_data, kToolId, [&] { inPlace = Clock::now(); });
        if (!done) {
            state.SkipWithError(done.error().c_str());
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(inPlace - start).count());
    }
}

void BM_RollbackWithRemovalOfTheReplacedVersion(benchmark::State& state) {
    for (auto _ : state) {
        layOut();
        Clock::time_point start = Clock::now();
        kl::Status<std::string> done = kl::rollBackTool(g_data, kToolId);
        Clock::time_point end = Clock::now();
        if (!done) {
            state.SkipWithError(done.error().c_str());
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}

void configure(benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Iterations(1)->Repetitions(7)->Unit(benchmark::kMillisecond);
    b->ReportAggregatesOnly(false);
}

BENCHMARK(BM_RollbackButtonToOldVersionInPlace)->Apply(configure);
BENCHMARK(BM_RollbackFolderSwapOnly)->Apply(configure);
BENCHMARK(BM_RollbackWithRemovalOfTheReplacedVersion)->Apply(configure);

}  // namespace

int main(int argc, char** argv) {
    std::string pattern = (fs::current_path() / "rollback-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    g_data = pattern;
    benchmark::Initialize(&argc, argv);
    kl::bench::MedianReporter reporter(kl::bench::TimeKind::Wall);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::error_code error;
    fs::remove_all(g_data, error);
    if (std::optional<double> median = reporter.median("BM_RollbackButtonToOldVersionInPlace")) {
        std::printf(
            "rollback of a 256 MiB tool, button to old version in place: median %.2f ms "
            "(goal < 100 ms) %s\n",
            *median, *median < 100 ? "met" : "not met");
    }
    return reporter.failed() ? 1 : 0;
}
