// What keeping the local state document on disk costs.
//
//   DownloadSaves/coalesced   a download reporting 10,000 progress chunks, one per millisecond
//                             of virtual time (a 10 s download), through the real app wiring;
//                             counts the documents written from the task's start to the write
//                             after its last chunk and their bytes, finds the shortest time
//                             between two of them (peak_writes_per_s = 1 s / that time), and
//                             checks that the file after the last chunk holds the final state.
//   DownloadSaves/every_change  the baseline: the first 1,000 chunks of the same download
//                             with a write after every chunk (what saving without coalescing
//                             costs; compare per chunk).
//   ComposeText / ComposeAndWrite  one document at the realistic maximum (80 log entries,
//                             20 launch sessions, 200 download tasks, 500 tool states):
//                             composing it as text, and composing plus the atomic write
//                             (temporary file, fsync, rename, fsync of the folder).
//
// Documents go to the key/value store on real files in a temporary folder (the path the hub
// takes without a host), so every write is a real, flushed file replacement.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "app/hub_app.h"
#include "base/time.h"
#include "core/local_state.h"
#include "platform/key_value_store_posix.h"
#include "platform/manual_loop.h"
#include "platform/random.h"

namespace kl {
namespace {

using namespace std::chrono_literals;

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kl-bench-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Counts what reaches the document key, and when.
class CountingStore final : public KeyValueStore {
public:
    CountingStore(std::filesystem::path folder, const Clock& clock)
        : m_files(std::move(folder)), m_clock(clock) {}
    std::optional<std::string> read(std::string_view key) override { return m_files.read(key); }
    Status<std::string> write(std::string_view key, std::string_view value) override {
        if (key == kLocalStateKey) {
            ++documents;
            bytes += value.size();
            std::int64_t now = m_clock.nowMs();
            if (lastMs) {
                shortestGapMs = std::min(shortestGapMs, now - *lastMs);
            }
            lastMs = now;
        }
        return m_files.write(key, value);
    }
    void reset() {
        documents = 0;
        bytes = 0;
        lastMs.reset();
        shortestGapMs = std::numeric_limits<std::int64_t>::max();
    }
    std::uint64_t documents = 0;
    std::uint64_t bytes = 0;
    std::optional<std::int64_t> lastMs;
    std::int64_t shortestGapMs = std::numeric_limits<std::int64_t>::max();

private:
    FileKeyValueStore m_files;
    const Clock& m_clock;
};

LocalizedText text(const std::string& zh, const std::string& en) {
    return LocalizedText::of(zh, en);
}

// The largest state the hub keeps in practice.
HubRuntimeState realisticMaximum(std::int64_t nowMs) {
    HubRuntimeState runtime;
    for (int i = 0; i < 80; ++i) {
        AuditLogEntry entry;
        entry.id = "log-download-tool-" + std::to_string(i) + "-mabc123-x1y2z3";
        entry.category = LogCategoryKind::Download;
        entry.message = text("工具 " + std::to_string(i) + " 安装包检查通过",
                             "Tool " + std::to_string(i) + " package check passed");
        entry.metadata = Json{{"sha256", std::string(64, 'a')}, {"retryCount", 0}};
        entry.status = LogStatusKind::Succeeded;
        entry.taskId = "task-install-remote-tool-" + std::to_string(i) + "-mabc123-q1w2e3";
        entry.timestamp = isoTimestamp(nowMs - i * 1000);
        entry.toolId = "tool-" + std::to_string(i);
        runtime.auditLogs.push_back(entry);
    }
    for (int i = 0; i < 20; ++i) {
        LaunchSession session;
        session.id = "launch-tool-" + std::to_string(i) + "-mabc123-a1s2d3";
        session.toolId = "tool-" + std::to_string(i);
        session.entryCommand = "bin/tool-" + std::to_string(i) + ".exe";
        session.launchArgs = {"--from-hub", "--locale=zh-CN"};
        session.status = std::string(kLaunchStatusRunning);
        session.createdAt = isoTimestamp(nowMs - i * 60000);
        session.lastHeartbeatAt = session.createdAt;
        runtime.launchSessions.push_back(session);
    }
    for (int i = 0; i < 200; ++i) {
        DownloadTask task;
        task.id = "task-install-remote-tool-" + std::to_string(i % 500) + "-mabc" +
                  std::to_string(i) + "-q1w2e3";
        task.toolId = "tool-" + std::to_string(i % 500);
        task.version = "1." + std::to_string(i % 7) + ".0";
        task.platform = "windows";
        task.packageUrl = "https://packages.kitelane.app/tools/" + task.toolId + "/" +
                          task.version + "/" + task.toolId + "-windows-x64.zip";
        task.sizeBytes = 5'000'000 + i;
        task.sourceMode = "remote";
        task.status = i % 10 == 0 ? TaskStatus(TaskStatusKind::Failed)
                                  : TaskStatus(TaskStatusKind::Completed);
        task.downloadedBytes = task.sizeBytes;
        task.progressPercent = 100;
        task.security = {CheckState::Passed, CheckState::Passed};
        if (i % 10 == 0) {
            task.errorMessage = text("真实包下载失败，Hub 将按重试策略重新尝试。",
                                     "Real package download failed; the Hub will retry "
                                     "according to its retry policy.");
        }
        task.createdAt = isoTimestamp(nowMs - i * 3600000LL);
        task.updatedAt = task.createdAt;
        task.completedAt = task.createdAt;
        runtime.downloadTasks.push_back(task);
    }
    for (int i = 0; i < 500; ++i) {
        ToolLifecycleState state;
        state.toolId = "tool-" + std::to_string(i);
        state.status = i % 3 == 0 ? ToolStatus(ToolStatusKind::Installed)
                                  : ToolStatus(ToolStatusKind::Available);
        state.latestVersion = "1." + std::to_string(i % 7) + ".0";
        if (i % 3 == 0) {
            state.installedVersion = state.latestVersion;
            state.lastStartedAt = isoTimestamp(nowMs - i * 1000);
            state.security = {CheckState::Passed, CheckState::Passed};
        }
        runtime.lifecycleStates.push_back(state);
    }
    return runtime;
}

HubRuntimeState startDownload(const HubRuntimeState& runtime, std::int64_t nowMs) {
    HubRuntimeState next = runtime;
    DownloadTask task;
    task.id = "task-install-remote-ocr-bench";
    task.toolId = "tool-1";
    task.version = "2.0.0";
    task.platform = "windows";
    task.sizeBytes = 163'840'000;
    task.sourceMode = "remote";
    task.status = TaskStatusKind::Downloading;
    task.createdAt = isoTimestamp(nowMs);
    task.updatedAt = task.createdAt;
    next.downloadTasks.insert(next.downloadTasks.begin(), task);
    next.lifecycleStates[1].status = ToolStatusKind::Downloading;
    return next;
}

void downloadSaves(benchmark::State& bench, bool everyChange, int kChunks) {
    constexpr auto kChunkEvery = 1ms;
    for (auto _ : bench) {
        bench.PauseTiming();
        TempFolder temp;
        ManualLoop loop;
        CountingStore store(temp.path(), loop);
        SeededRandom random(1);
        HubApp app(
            HubPorts{loop, loop, random, nullptr, &store, nullptr, makeHubConfig({}), nullptr});
        app.start();
        loop.runPending();
        // The state from before the download is on disk; its writes are not counted.
        std::int64_t startMs = loop.nowMs();
        app.updateRuntime([&](const HubRuntimeState&) { return realisticMaximum(startMs); });
        loop.advance(1s);
        store.reset();
        startMs = loop.nowMs();
        app.updateRuntime([&](const HubRuntimeState& r) { return startDownload(r, startMs); });
        loop.runPending();
        bench.ResumeTiming();

        for (int chunk = 1; chunk <= kChunks; ++chunk) {
            double received = chunk * 16384.0;
            std::int64_t nowMs = loop.nowMs();
            app.updateRuntime([&](const HubRuntimeState& r) {
                TaskPatch patch;
                patch.downloadedBytes = received;
                patch.progressPercent = chunk * 99 / kChunks;
                patch.updatedAt = isoTimestamp(nowMs);
                return patchTask(r, "task-install-remote-ocr-bench", patch);
            });
            if (everyChange) {
                app.flush(nullptr);
            }
            loop.advance(kChunkEvery);
        }
        loop.advance(1s);  // let the trailing write happen
        bench.PauseTiming();

        Json file = parseJson(store.read(kLocalStateKey).value_or("null")).value();
        const AppState& final = app.state();
        bool matches = file["runtime"] == toJson(final.runtime) &&
                       file["settings"] == toJson(final.settings) &&
                       file["authorization"] == toJson(final.account);
        double seconds = kChunks * std::chrono::duration<double>(kChunkEvery).count();
        bench.counters["writes"] = static_cast<double>(store.documents);
        // Writes within the same millisecond count as a millisecond apart (an infinite rate
        // does not fit the JSON output).
        bench.counters["peak_writes_per_s"] =
            store.documents > 1
                ? 1000.0 / static_cast<double>(std::max<std::int64_t>(store.shortestGapMs, 1))
                : 0;
        bench.counters["MB_written"] = static_cast<double>(store.bytes) / 1e6;
        bench.counters["writes_per_download_s"] = static_cast<double>(store.documents) / seconds;
        bench.counters["file_is_final_state"] = matches ? 1 : 0;
        bench.counters["chunks"] = kChunks;
        bench.ResumeTiming();
    }
}

void BM_DownloadSavesCoalesced(benchmark::State& bench) {
    downloadSaves(bench, false, 10'000);
}
// Writing after every chunk takes minutes for 10,000 chunks; a tenth of the download shows the
// cost per chunk just as well.
void BM_DownloadSavesEveryChange(benchmark::State& bench) {
    downloadSaves(bench, true, 1'000);
}
BENCHMARK(BM_DownloadSavesCoalesced)
    ->Name("DownloadSaves/coalesced")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadSavesEveryChange)
    ->Name("DownloadSaves/every_change")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_ComposeText(benchmark::State& bench) {
    ManualLoop clock;
    HubRuntimeState runtime = realisticMaximum(clock.nowMs());
    HubSettings settings = defaultSettings(builtHubConfig(), "zh-CN");
    AccountState account = anonymousAccountState("KL-WIN-0123456789ABCDEF");
    std::size_t bytes = 0;
    for (auto _ : bench) {
        std::string text = localStateText(composeLocalState(account, runtime, settings, clock));
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    bench.counters["document_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ComposeText)->Unit(benchmark::kMicrosecond);

void BM_ComposeAndWrite(benchmark::State& bench) {
    TempFolder temp;
    FileKeyValueStore store(temp.path());
    ManualLoop clock;
    HubRuntimeState runtime = realisticMaximum(clock.nowMs());
    HubSettings settings = defaultSettings(builtHubConfig(), "zh-CN");
    AccountState account = anonymousAccountState("KL-WIN-0123456789ABCDEF");
    for (auto _ : bench) {
        std::string text = localStateText(composeLocalState(account, runtime, settings, clock));
        if (!store.write(kLocalStateKey, text)) {
            bench.SkipWithError("write failed");
            break;
        }
    }
}
BENCHMARK(BM_ComposeAndWrite)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kl

BENCHMARK_MAIN();
