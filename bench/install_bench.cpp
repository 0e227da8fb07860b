// Installing a 256 MiB package from the devserver on loopback: the hub's whole run (download
// into a file with SHA-256 on the network worker, Ed25519 check over the file, placing it as
// the tool's executable, every task step applied to a runtime state) against the command-line
// baseline measured in the same run: `curl -o` of the same address, then `sha256sum` and
// `openssl pkeyutl -verify` of the downloaded file.
//
// Printed at the end: the ratio of the median wall-clock times (goal at most 1.3) and the
// hub's peak memory growth during an install (goal at most 32 MiB): the peak resident set
// (VmHWM, reset before each install through /proc/self/clear_refs) minus the resident set just
// before the install starts, and the same for anonymous memory alone (RssAnon, sampled every
// millisecond), which excludes file pages mapped for the signature check.

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "base/json.h"
#include "bench/big_tool.h"
#include "bench/median_reporter.h"
#include "core/install_pipeline.h"
#include "platform/http_curl.h"
#include "platform/manual_loop.h"
#include "platform/random.h"
#include "platform/worker.h"
#include "tests/support/devserver_process.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kPackageBytes = kl::bench::kBigToolBytes;

struct Setup {
    kl::bench::BigToolPackage package;
    fs::path publicKeyFile;
    fs::path signatureFile;
    kl::test::DevServerProcess* server = nullptr;
    std::string url;
};

Setup* g_setup = nullptr;

// A value from /proc/self/status in KiB ("VmHWM", "VmRSS", "RssAnon").
long statusKiB(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return static_cast<bool>(clear);
}

int shell(const std::string& command) {
    return std::system(command.c_str());
}

void BM_CurlSha256sumOpensslVerify(benchmark::State& state) {
    const Setup& s = *g_setup;
    fs::path file = s.package.root / "curl-download.bin";
    std::string command = "curl -sS --fail -o '" + file.string() + "' '" + s.url +
                          "' && sha256sum '" + file.string() +
                          "' >/dev/null && openssl pkeyutl -verify -pubin -inkey '" +
                          s.publicKeyFile.string() + "' -rawin -in '" + file.string() +
                          "' -sigfile '" + s.signatureFile.string() + "' >/dev/null";
    for (auto _ : state) {
        if (shell(command) != 0) {
            state.SkipWithError("the command-line baseline failed");
            return;
        }
        state.PauseTiming();
        fs::remove(file);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}

kl::ToolManifest bigTool(const Setup& s) {
    return kl::bench::bigToolManifest(s.package, s.url);
}

void BM_HubInstall(benchmark::State& state) {
    const Setup& s = *g_setup;
    kl::ManualLoop loop;
    kl::CurlHttpClient http(loop);
    kl::ThreadWorker worker;
    kl::SeededRandom random(5);
    kl::ToolManifest tool = bigTool(s);
    kl::HubSettings settings;
    settings.trustedSignaturePublicKeyPem = s.package.publicKeyPem;
    kl::InstallPorts ports{loop, http, worker, loop, random, s.package.root / "data", {}, nullptr};
    double peakGrowthMiB = 0;
    double anonGrowthMiB = 0;
    std::size_t steps = 0;
    bool completed = true;

    for (auto _ : state) {
        state.PauseTiming();
        kl::HubRuntimeState runtime;
        std::string id = kl::newTaskId(kl::TaskKind::Install, tool.id, loop, random);
        runtime = kl::createDownloadTask(runtime, tool, kl::TaskKind::Install, id, loop, random);
        long rssBefore = statusKiB("VmRSS");
        long anonBefore = statusKiB("RssAnon");
        bool peakReset = resetPeak();
        std::atomic<bool> sampling{true};
        std::atomic<long> anonPeak{anonBefore};
        std::thread sampler([&] {
            while (sampling.load()) {
                long anon = statusKiB("RssAnon");
                long seen = anonPeak.load();
                while (anon > seen && !anonPeak.compare_exchange_weak(seen, anon)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        state.ResumeTiming();

        std::optional<kl::RunOutcome> outcome;
        kl::runDownloadTask(ports, kl::DownloadRun{settings, kl::TaskKind::Install, tool, id,
                                                   [&](kl::RuntimeUpdater step) {
                                                       runtime = step(runtime);
                                                       ++steps;
                                                   },
                                                   [&](kl::RunOutcome end) { outcome = end; }});
        loop.runUntil([&] { return outcome.has_value(); }, std::chrono::minutes(5));

        state.PauseTiming();
        sampling = false;
        sampler.join();
        long hwm = statusKiB("VmHWM");
        if (peakReset && hwm > 0) {
            peakGrowthMiB = std::max(peakGrowthMiB, (hwm - rssBefore) / 1024.0);
        }
        anonGrowthMiB = std::max(anonGrowthMiB, (anonPeak.load() - anonBefore) / 1024.0);
        completed = completed && outcome == kl::RunOutcome::Completed;
        state.ResumeTiming();
    }
    if (!completed) {
        state.SkipWithError("the install did not complete");
        return;
    }
    state.counters["peakGrowthMiB"] = peakGrowthMiB;
    state.counters["anonGrowthMiB"] = anonGrowthMiB;
    state.counters["steps"] = static_cast<double>(steps) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}

BENCHMARK(BM_CurlSha256sumOpensslVerify)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_HubInstall)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

// The package, and its key and signature as files for the command-line baseline.
bool prepare(Setup& s) {
    std::optional<kl::bench::BigToolPackage> package =
        kl::bench::makeBigToolPackage("/tmp/kl-install-bench-XXXXXX", 42);
    if (!package) {
        return false;
    }
    s.package = std::move(*package);
    s.publicKeyFile = s.package.root / "public.pem";
    s.signatureFile = s.package.root / "signature.bin";
    std::ofstream(s.publicKeyFile) << s.package.publicKeyPem;
    std::ofstream(s.signatureFile, std::ios::binary) << s.package.signature;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    Setup setup;
    if (!prepare(setup)) {
        std::fprintf(stderr, "cannot prepare the package\n");
        return 1;
    }
    auto server =
        kl::test::DevServerProcess::start({"--packages", setup.package.packages.string()});
    if (!server) {
        std::fprintf(stderr, "cannot start the devserver: %s\n", server.error().c_str());
        return 1;
    }
    setup.server = server->get();
    setup.url = setup.server->url(std::string(kl::bench::kBigToolPath));
    g_setup = &setup;
    std::printf("package: %llu bytes, sha256 %s\n", static_cast<unsigned long long>(kPackageBytes),
                setup.package.sha256.c_str());

    kl::bench::MedianReporter reporter(kl::bench::TimeKind::Wall);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    g_setup = nullptr;
    server->reset();
    std::error_code error;
    fs::remove_all(setup.package.root, error);
    return reporter.printRatio("BM_HubInstall", "BM_CurlSha256sumOpensslVerify",
                               "hub install / (curl -o + sha256sum + openssl verify)", 1.3);
}
