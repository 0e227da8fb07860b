// Resuming a 256 MiB download from the devserver on loopback, and the bandwidth cap.
//
//  1. A child process (the hub) installs the package and is killed once 60 % of it is on
//     disk; the next install in this process continues from the kept bytes. Printed: the
//     bytes the server sent for that second install against the package's size (goal: at
//     most 42 %), from the devserver's own count.
//  2. One download with a cap of 1 MiB/s: its rate between the 2nd and the 10th second
//     (goal: 0.9 to 1.1 MiB/s).
//
//   resume_bench            (from the build folder: bench/resume_bench)

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "base/json.h"
#include "bench/big_tool.h"
#include "core/install_pipeline.h"
#include "platform/http_curl.h"
#include "platform/manual_loop.h"
#include "platform/random.h"
#include "platform/tool_folders.h"
#include "platform/worker.h"
#include "tests/support/devserver_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kPackageBytes = kl::bench::kBigToolBytes;
constexpr double kMiB = 1024.0 * 1024.0;

using Package = kl::bench::BigToolPackage;

// One install in this process: the loop runs until the run ends or `until` says so.
struct Install {
    kl::ManualLoop loop;
    kl::CurlHttpClient http{loop};
    kl::ThreadWorker worker;
    kl::SeededRandom random{3};
    kl::HubRuntimeState state;
    std::optional<kl::RunOutcome> outcome;
    std::shared_ptr<kl::RunningDownload> running;
    std::string taskId;

    void start(const kl::ToolManifest& tool, const Package& p, const fs::path& data,
               std::uint64_t cap) {
        taskId = kl::newTaskId(kl::TaskKind::Install, tool.id, loop, random);
        state = kl::createDownloadTask(state, tool, kl::TaskKind::Install, taskId, loop, random);
        kl::HubSettings settings;
        settings.trustedSignaturePublicKeyPem = p.publicKeyPem;
        kl::InstallPorts ports{loop, http, worker, loop, random, data, {}, nullptr};
        kl::DownloadRun run{settings,
                            kl::TaskKind::Install,
                            tool,
                            taskId,
                            [this](kl::RuntimeUpdater step) { state = step(state); },
                            [this](kl::RunOutcome end) { outcome = end; }};
        run.maxReceiveBytesPerSecond = cap;
        running = kl::runDownloadTask(ports, std::move(run));
    }
};

std::uint64_t bytesSent(const kl::test::DevServerProcess& server) {
    kl::ManualLoop loop;
    kl::CurlHttpClient http(loop);
    std::optional<kl::HttpResult> answer;
    kl::HttpHandlers handlers;
    handlers.onDone = [&](kl::HttpResult result) { answer = std::move(result); };
    kl::HttpRequest request;
    request.url = server.url("/_stats");
    http.start(std::move(request), std::move(handlers));
    loop.runUntil([&] { return answer.has_value(); }, 10s);
    if (!answer || !*answer) {
        return 0;
    }
    return kl::parseJson((*answer)->body)
        .valueOr(kl::Json::object())
        .value("fileBytesSent", std::uint64_t{0});
}

std::uint64_t fileSize(const fs::path& file) {
    std::error_code error;
    std::uintmax_t size = fs::file_size(file, error);
    return error ? 0 : size;
}

}  // namespace

int main() {
    std::optional<Package> package =
        kl::bench::makeBigToolPackage("/tmp/kl-resume-bench-XXXXXX", 7);
    if (!package) {
        std::fprintf(stderr, "cannot prepare the package\n");
        return 1;
    }
    auto server = kl::test::DevServerProcess::start({"--packages", package->packages.string()});
    if (!server) {
        std::fprintf(stderr, "cannot start the devserver: %s\n", server.error().c_str());
        return 1;
    }
    const kl::ToolManifest tool =
        kl::bench::bigToolManifest(*package, (*server)->url(std::string(kl::bench::kBigToolPath)));
    const fs::path data = package->root / "data";
    const fs::path part = data / "downloads" / "partial" / "big-tool.part";
    int status = 0;

    // 1. The hub is killed at 60 %. It downloads at 128 MiB/s, so that the cut falls close
    // to the mark.
    pid_t child = ::fork();
    if (child == 0) {
        Install install;
        install.start(tool, *package, data, 128ull << 20);
        install.loop.runUntil([&] { return install.outcome.has_value(); }, 5min);
        std::_Exit(0);
    }
    const auto mark = static_cast<std::uint64_t>(kPackageBytes * 0.6);
    const auto deadline = std::chrono::steady_clock::now() + 2min;
    while (fileSize(part) < mark && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const std::uint64_t kept = fileSize(part);
    const std::uint64_t before = bytesSent(**server);
    {
        Install again;
        again.start(tool, *package, data, 0);
        again.loop.runUntil([&] { return again.outcome.has_value(); }, 5min);
        const std::uint64_t fetched = bytesSent(**server) - before;
        const double share = static_cast<double>(fetched) / static_cast<double>(kPackageBytes);
        const bool completed = again.outcome == kl::RunOutcome::Completed;
        std::printf("interrupted at %.1f %% (%llu bytes kept); the next install %s\n",
                    100.0 * static_cast<double>(kept) / static_cast<double>(kPackageBytes),
                    static_cast<unsigned long long>(kept),
                    completed ? "completed" : "did NOT complete");
        std::printf("resume: fetched again %llu of %llu bytes = %.1f %% (goal <= 42 %%) %s\n",
                    static_cast<unsigned long long>(fetched),
                    static_cast<unsigned long long>(kPackageBytes), 100.0 * share,
                    completed && share <= 0.42 ? "met" : "not met");
        status |= completed && share <= 0.42 ? 0 : 1;
    }

    // 2. A capped download: its rate once it is under way.
    kl::removePartialDownload(data, tool.id);
    {
        constexpr std::uint64_t kCap = 1ull << 20;
        Install capped;
        capped.start(tool, *package, data, kCap);
        // The bytes on disk, not the task's count: progress reaches the state on a timer of
        // the loop's clock, which this loop does not move on its own.
        capped.loop.runUntil([] { return false; }, 2s);
        const auto from = static_cast<double>(fileSize(part));
        const auto start = std::chrono::steady_clock::now();
        capped.loop.runUntil([] { return false; }, 8s);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double rate = (static_cast<double>(fileSize(part)) - from) / seconds / kMiB;
        capped.running->pause();
        const bool met = rate >= 0.9 && rate <= 1.1;
        std::printf("cap 1 MiB/s: %.3f MiB/s over %.1f s (goal 0.9-1.1) %s\n", rate, seconds,
                    met ? "met" : "not met");
        status |= met ? 0 : 1;
    }

    server->reset();
    std::error_code error;
    fs::remove_all(package->root, error);
    return status;
}
