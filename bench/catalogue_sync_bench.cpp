// A catalogue sync end to end against the devserver on loopback: a generated 5,000-tool
// catalogue is fetched, parsed, validated, reconciled with a restored runtime state,
// checked for updates and logged. The baseline, in the same run, is the curl command line
// fetching the same address plus a bare kl::parseJson of the body. The ratio of the two
// median wall-clock times is printed at the end; the goal is at most 1.5.

#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "bench/median_reporter.h"
#include "core/catalogue_sync.h"
#include "platform/http_curl.h"
#include "platform/manual_loop.h"
#include "platform/random.h"
#include "tests/support/devserver_process.h"

namespace {

constexpr int kToolCount = 5000;

kl::test::DevServerProcess* g_server = nullptr;

std::string catalogueUrl() {
    return g_server->catalogueUrl("generate=" + std::to_string(kToolCount));
}

// The body as curl delivers it to a pipe.
std::string curlFetch(const std::string& url) {
    std::string command = "curl -sS --fail '" + url + "'";
    std::string body;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return body;
    }
    char buffer[1 << 16];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        body.append(buffer, n);
    }
    pclose(pipe);
    return body;
}

void BM_CurlAndParse(benchmark::State& state) {
    std::string url = catalogueUrl();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string body = curlFetch(url);
        auto parsed = kl::parseJson(body);
        if (!parsed) {
            state.SkipWithError("curl did not fetch the catalogue");
            return;
        }
        bytes = body.size();
        benchmark::DoNotOptimize(parsed.ok());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// What a hub brings to a sync: the states of an earlier sync of the same catalogue, every
// other tool installed at a version the catalogue may have moved past, and a full log.
kl::CataloguePair restoredState() {
    kl::CataloguePair pair;
    for (int i = 1; i <= kToolCount; ++i) {
        kl::ToolLifecycleState state;
        char id[32];
        std::snprintf(id, sizeof id, "tool-%05d", i);
        state.toolId = id;
        state.latestVersion = "1.0.0";
        if (i % 2 == 0) {
            state.status = kl::ToolStatusKind::Installed;
            state.installedVersion = "1.0.0";
        }
        pair.runtime.lifecycleStates.push_back(std::move(state));
    }
    for (int i = 0; i < 80; ++i) {
        kl::AuditLogEntry entry;
        entry.id = "log-install-" + std::to_string(i);
        entry.category = kl::LogCategoryKind::Install;
        entry.message = kl::LocalizedText::of("安装完成", "install completed");
        entry.status = kl::LogStatusKind::Succeeded;
        entry.timestamp = "2026-06-01T08:00:00.000Z";
        pair.runtime.auditLogs.push_back(std::move(entry));
    }
    return pair;
}

void BM_HubSync(benchmark::State& state) {
    kl::ManualLoop loop;
    kl::CurlHttpClient http(loop);
    kl::SeededRandom random(1);
    kl::CatalogueSyncPorts ports{loop, http, loop, random};
    kl::CatalogueSyncSettings settings{catalogueUrl(), "stable"};
    const kl::CataloguePair before = restoredState();
    std::size_t tools = 0;
    for (auto _ : state) {
        kl::CataloguePair after;
        bool done = false;
        kl::syncCatalogue(ports, settings, [&](kl::CatalogueUpdater update) {
            after = update(before);
            done = true;
        });
        loop.runUntil([&done] { return done; }, std::chrono::minutes(1));
        tools = after.catalogue.size();
        benchmark::DoNotOptimize(after.runtime.auditLogs.data());
    }
    if (tools != kToolCount) {
        state.SkipWithError("the sync did not bring every generated tool");
    }
}

BENCHMARK(BM_CurlAndParse)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_HubSync)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    auto server = kl::test::DevServerProcess::start();
    if (!server) {
        std::fprintf(stderr, "cannot start the devserver: %s\n", server.error().c_str());
        return 1;
    }
    g_server = server->get();
    std::string warm = curlFetch(catalogueUrl());  // the server generates the list once
    std::printf("catalogue: %d tools, %zu bytes\n", kToolCount, warm.size());
    kl::bench::MedianReporter reporter(kl::bench::TimeKind::Wall);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    g_server = nullptr;
    return reporter.printRatio("BM_HubSync", "BM_CurlAndParse", "hub sync / (curl + bare parse)",
                               1.5);
}
