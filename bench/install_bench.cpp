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
#include <random>
#include <thread>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "base/encoding.h"
#include "base/json.h"
#include "bench/median_reporter.h"
#include "core/install_pipeline.h"
#include "platform/crypto.h"
#include "platform/http_curl.h"
#include "platform/manual_loop.h"
#include "platform/random.h"
#include "platform/worker.h"
#include "tests/support/devserver_process.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kPackageBytes = 256ull << 20;

struct Setup {
    fs::path root;
    fs::path packages;
    fs::path publicKeyFile;
    fs::path signatureFile;
    std::string publicKeyPem;
    std::string signature;  // raw bytes
    std::string sha256;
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
    fs::path file = s.root / "curl-download.bin";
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
    kl::Json entry = {
        {"id", "big-tool"},
        {"name", "Big Tool"},
        {"displayName", {{"zh-CN", "大工具"}, {"en-US", "Big Tool"}}},
        {"summary", {{"zh-CN", "基准测试"}, {"en-US", "Benchmark"}}},
        {"category", "utilities"},
        {"version", "1.0.0"},
        {"publisher", "Kitelane Labs"},
        {"supportedPlatforms", kl::Json::array({"windows"})},
        {"packages", kl::Json::array({kl::Json{{"platform", "windows"},
                                               {"downloadUrl", s.url},
                                               {"sizeBytes", kPackageBytes},
                                               {"sha256", s.sha256},
                                               {"signature", kl::hexEncode(s.signature)},
                                               {"signatureAlgorithm", "ed25519"},
                                               {"entryCommand", "big-tool.exe"},
                                               {"launchArgs", kl::Json::array()}}})},
        {"permissions", kl::Json::array()},
        {"aiCapabilities", kl::Json::array()},
        {"minimumHubVersion", "0.1.0"},
        {"updatePolicy", {{"channel", "stable"}}},
        {"changelog", kl::Json::array()},
        {"iconKey", "generic"},
    };
    return kl::manifestFromJson(entry).value();
}

void BM_HubInstall(benchmark::State& state) {
    const Setup& s = *g_setup;
    kl::ManualLoop loop;
    kl::CurlHttpClient http(loop);
    kl::ThreadWorker worker;
    kl::SeededRandom random(5);
    kl::ToolManifest tool = bigTool(s);
    kl::HubSettings settings;
    settings.trustedSignaturePublicKeyPem = s.publicKeyPem;
    kl::InstallPorts ports{loop, http, worker, loop, random, s.root / "data", {}, nullptr};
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

// A 256 MiB file of random bytes, its digest and its Ed25519 signature with a new key.
bool prepare(Setup& s) {
    char pattern[] = "/tmp/kl-install-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return false;
    }
    s.root = pattern;
    s.packages = s.root / "packages";
    fs::create_directories(s.packages / "big" / "1.0.0");
    fs::path file = s.packages / "big" / "1.0.0" / "big-tool.bin";
    {
        std::ofstream out(file, std::ios::binary);
        std::mt19937_64 generator(42);
        std::vector<std::uint64_t> block(1 << 17);
        for (std::uint64_t written = 0; written < kPackageBytes; written += block.size() * 8) {
            for (auto& word : block) {
                word = generator();
            }
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size() * 8));
        }
    }
    auto key = kl::crypto::generatePrivateKeyPem(kl::crypto::SignatureScheme::Ed25519);
    auto publicKey = kl::crypto::publicKeyPemOf(key.value());
    auto signature = kl::crypto::signFile(kl::crypto::SignatureScheme::Ed25519, *key, file);
    if (!publicKey || !signature) {
        return false;
    }
    s.publicKeyPem = *publicKey;
    s.signature = *signature;
    s.publicKeyFile = s.root / "public.pem";
    s.signatureFile = s.root / "signature.bin";
    std::ofstream(s.publicKeyFile) << s.publicKeyPem;
    std::ofstream(s.signatureFile, std::ios::binary) << s.signature;
    kl::crypto::Sha256 hasher;
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    s.sha256 = hasher.finishHex();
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
    auto server = kl::test::DevServerProcess::start({"--packages", setup.packages.string()});
    if (!server) {
        std::fprintf(stderr, "cannot start the devserver: %s\n", server.error().c_str());
        return 1;
    }
    setup.server = server->get();
    setup.url = setup.server->url("/kitelane/packages/big/1.0.0/big-tool.bin");
    g_setup = &setup;
    std::printf("package: %llu bytes, sha256 %s\n", static_cast<unsigned long long>(kPackageBytes),
                setup.sha256.c_str());

    kl::bench::MedianReporter reporter(kl::bench::TimeKind::Wall);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    g_setup = nullptr;
    server->reset();
    std::error_code error;
    fs::remove_all(setup.root, error);
    return reporter.printRatio("BM_HubInstall", "BM_CurlSha256sumOpensslVerify",
                               "hub install / (curl -o + sha256sum + openssl verify)", 1.3);
}
