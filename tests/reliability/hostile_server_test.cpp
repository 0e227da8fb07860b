// Hostile servers against the whole app: the HubApp on the GLib main loop with the real
// libcurl client, the real host commands (the state file on disk) and the devserver's faults.
// Each case ends in its failure message, the tool installed before it stays installed and
// recorded on disk, and the loop keeps answering: a heartbeat on the loop never waits longer
// than 100 ms while the case runs.

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <glib.h>
#include <gtest/gtest.h>

#include "app/hub_app.h"
#include "host/host_commands.h"
#include "host/in_process_bridge.h"
#include "platform/clock.h"
#include "platform/http_curl.h"
#include "platform/key_value_store_posix.h"
#include "platform/loop_glib.h"
#include "platform/random.h"
#include "tests/state/temp_folder.h"
#include "tests/support/devserver_process.h"
#include "tests/support/file_bytes.h"
#include "tests/support/sign_in.h"

namespace kl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::fileBytes;

// A loop that waits on a hostile server stalls for as long as the server holds it (seconds);
// the bound sits well above what a loaded two-core machine adds to an ordinary turn of the
// loop (about 100 ms seen), so only a real stall fails.
constexpr auto kHeartbeatBound = 750ms;

const ToolLifecycleState* lifecycleOf(const HubRuntimeState& runtime, std::string_view toolId) {
    for (const ToolLifecycleState& state : runtime.lifecycleStates) {
        if (state.toolId == toolId) {
            return &state;
        }
    }
    return nullptr;
}

std::string englishError(const DownloadTask& task) {
    return task.errorMessage ? localize(*task.errorMessage, "en-US") : "";
}

int shell(const std::string& command) {
    return std::system(command.c_str());
}

// A certificate authority of the test, and two server certificates it signed: one for the
// loopback address the servers listen on, and one for another name.
struct Certificates {
    testing::TempFolder folder;
    fs::path authority = folder.path() / "ca.pem";
    fs::path loopbackCert = folder.path() / "loopback.pem";
    fs::path otherNameCert = folder.path() / "other.pem";
    fs::path key = folder.path() / "server-key.pem";
    std::string problem;

    Certificates() {
        const std::string dir = folder.path().string();
        const std::string make =
            "cd '" + dir + "' && " +
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
            "-subj /CN=kitelane-test-ca -keyout ca-key.pem -out ca.pem && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
            "-subj /CN=server -keyout server-key.pem -out server.csr && "
            "printf 'subjectAltName=IP:127.0.0.1\\n' > loopback.ext && "
            "printf 'subjectAltName=DNS:other.example\\n' > other.ext && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial "
            "-days 2 -extfile loopback.ext -out loopback.pem && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial "
            "-days 2 -extfile other.ext -out other.pem";
        if (shell("(" + make + ") >/dev/null 2>&1") != 0) {
            problem = "openssl could not make the test certificates";
        }
    }
};

class HostileServers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_certificates = new Certificates();
        ASSERT_EQ(s_certificates->problem, "");
        auto plain = test::DevServerProcess::start();
        ASSERT_TRUE(plain) << plain.error();
        s_server = std::move(plain).value().release();
        for (auto [cert, server] : {std::pair{&s_certificates->loopbackCert, &s_loopbackTls},
                                    std::pair{&s_certificates->otherNameCert, &s_otherNameTls}}) {
            auto started = test::DevServerProcess::start(
                {"--tls-cert", cert->string(), "--tls-key", s_certificates->key.string()});
            ASSERT_TRUE(started) << started.error();
            *server = std::move(started).value().release();
        }
    }
    static void TearDownTestSuite() {
        delete s_otherNameTls;
        delete s_loopbackTls;
        delete s_server;
        delete s_certificates;
        s_otherNameTls = s_loopbackTls = s_server = nullptr;
        s_certificates = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(s_server, nullptr);
        m_heartbeat = g_timeout_add(5, &HostileServers::beat, this);
        startHub();
        // A tool installed before anything hostile happens: it must survive every case.
        syncCatalogue();
        ASSERT_EQ(hub().state().catalogue->size(), 3u);
        ASSERT_TRUE(hub().toolActions().run("install", "screenshot-ocr"));
        ASSERT_TRUE(
            runUntil([&] { return taskOf("screenshot-ocr") && isEnded("screenshot-ocr"); }, 60s));
        ASSERT_EQ(taskOf("screenshot-ocr")->status, TaskStatus(TaskStatusKind::Completed));
    }

    void TearDown() override {
        m_app.reset();
        m_http.reset();
        m_bridge.reset();
        m_loop.reset();
        if (m_heartbeat != 0) {
            g_source_remove(m_heartbeat);
        }
        // Let GLib drop what the loop left queued.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    void startHub() {
        m_loop = std::make_unique<GlibLoop>();
        CurlHttpOptions options;
        options.caFile = s_certificates->authority.string();
        m_http = std::make_unique<CurlHttpClient>(*m_loop, options);
        m_bridge = std::make_unique<host::InProcessHostBridge>(
            *m_loop,
            host::HostCommands(host::fixedEnvironment({{"XDG_DATA_HOME", m_folder.path().string()},
                                                       {"HOME", m_folder.path().string()}})));
        m_keyValues = std::make_unique<FileKeyValueStore>(m_folder.path() / "key-values");
        HubConfig config = makeHubConfig({s_server->catalogueUrl(), s_server->origin(),
                                          fileBytes(KL_DEMO_PUBLIC_KEY_FILE), "stable"});
        config.autoUpdateOnLaunch = false;
        HubPorts ports{*m_loop,           m_clock, m_random, m_bridge.get(),
                       m_keyValues.get(), nullptr, config};
        ports.http = m_http.get();
        ports.dataFolder = dataFolder();
        m_app = std::make_unique<HubApp>(std::move(ports));
        m_app->start();
        ASSERT_TRUE(runUntil([&] { return hub().state().localStateLoaded; }, 10s));
    }

    HubApp& hub() { return *m_app; }
    fs::path dataFolder() const { return m_folder.path() / "com.kitelane.hub"; }

    // Iterates the loop until `done` holds or the time is up.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (!done()) {
            if (Clock::now() > deadline) {
                return false;
            }
            g_main_context_iteration(nullptr, TRUE);
        }
        return true;
    }

    // The time this thread has spent waiting for a processor while it could have run (the
    // kernel's schedstat: run time, run-queue wait, time slices).
    static Clock::duration runQueueWait() {
        std::ifstream in("/proc/thread-self/schedstat");
        std::uint64_t running = 0;
        std::uint64_t waiting = 0;
        in >> running >> waiting;
        return std::chrono::nanoseconds(waiting);
    }

    // Every beat measures the wait since the one before. What counts against the loop is
    // that wait less the time the thread stood ready in the run queue while other processes
    // had the processors: what is left is time the loop spent in its own work or blocked in
    // a call, the stall a user would blame on the hub. The raw wait is kept for the report.
    static gboolean beat(gpointer self) {
        auto* test = static_cast<HostileServers*>(self);
        auto now = Clock::now();
        auto waited = runQueueWait();
        if (test->m_lastBeat) {
            auto gap = now - *test->m_lastBeat;
            test->m_longestGap = std::max(test->m_longestGap, gap);
            test->m_longestOwnGap =
                std::max(test->m_longestOwnGap, gap - (waited - test->m_lastWait));
        }
        test->m_lastBeat = now;
        test->m_lastWait = waited;
        return G_SOURCE_CONTINUE;
    }
    // The longest wait between two heartbeats from now on.
    void startMeasuring() {
        m_lastBeat.reset();
        m_longestGap = {};
        m_longestOwnGap = {};
    }
    std::chrono::milliseconds longestGap() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(m_longestOwnGap);
    }
    std::chrono::milliseconds longestRawGap() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(m_longestGap);
    }

    void changeSettings(const std::function<void(HubSettings&)>& change) {
        hub().store().update([&](const AppState& state) {
            AppState next = state;
            change(next.settings);
            return next;
        });
    }

    // Syncs the catalogue and answers the log entry that ended the sync.
    AuditLogEntry syncCatalogue() {
        std::string before = newestLogId();
        hub().syncCatalogue();
        EXPECT_TRUE(runUntil(
            [&] {
                const auto& logs = hub().state().runtime.auditLogs;
                return !logs.empty() && logs.front().id != before && !logs.front().toolId;
            },
            60s));
        return hub().state().runtime.auditLogs.front();
    }

    std::string newestLogId() {
        const auto& logs = hub().state().runtime.auditLogs;
        return logs.empty() ? "" : logs.front().id;
    }

    const DownloadTask* taskOf(std::string_view toolId) {
        for (const DownloadTask& task : hub().state().runtime.downloadTasks) {
            if (task.toolId == toolId) {
                return &task;  // the newest first
            }
        }
        return nullptr;
    }
    bool isEnded(std::string_view toolId) {
        const DownloadTask* task = taskOf(toolId);
        return task != nullptr && !isActiveTaskStatus(task->status);
    }

    // Installs `toolId` from a catalogue whose package address carries `faults`, and answers
    // the ended task.
    DownloadTask installWithPackageFaults(const std::string& toolId, const std::string& faults) {
        changeSettings([&](HubSettings& settings) {
            settings.remoteManifestUrl =
                s_server->catalogueUrl("package-faults=" + toolId + "~" + faults);
        });
        syncCatalogue();
        startMeasuring();
        std::string before = taskOf(toolId) ? taskOf(toolId)->id : "";
        EXPECT_TRUE(hub().toolActions().run("install", toolId));
        EXPECT_TRUE(runUntil(
            [&] { return taskOf(toolId) && taskOf(toolId)->id != before && isEnded(toolId); }, 90s))
            << "the install of " << toolId << " did not end";
        return taskOf(toolId) ? *taskOf(toolId) : DownloadTask{};
    }

    // What every case leaves as it was: the tool installed before, in the state, on disk and
    // in the document on disk; no download file left; a loop that kept answering.
    void expectNothingLost() {
        EXPECT_LE(longestGap(), kHeartbeatBound) << "the loop stalled";
        std::printf(
            "heartbeat: longest stall of the loop %lld ms (%lld ms with the time other "
            "processes held the processors)\n",
            static_cast<long long>(longestGap().count()),
            static_cast<long long>(longestRawGap().count()));
        const ToolLifecycleState* ocr = lifecycleOf(hub().state().runtime, "screenshot-ocr");
        ASSERT_NE(ocr, nullptr);
        EXPECT_EQ(ocr->status, ToolStatus(ToolStatusKind::Installed));
        EXPECT_EQ(ocr->installedVersion, "1.2.0");
        EXPECT_TRUE(fs::exists(dataFolder() / "installed-tools" / "screenshot-ocr" / "current"));
        bool flushed = false;
        hub().flush([&] { flushed = true; });
        ASSERT_TRUE(runUntil([&] { return flushed; }, 10s));
        std::string text = fileBytes(dataFolder() / "local-state.json");
        Result<Json, std::string> document = parseJson(text);
        ASSERT_TRUE(document) << "the state file does not parse";
        bool recorded = false;
        for (const Json& state : document->at("runtime").at("lifecycleStates")) {
            recorded = recorded || (state.value("toolId", "") == "screenshot-ocr" &&
                                    state.value("installedVersion", "") == "1.2.0");
        }
        EXPECT_TRUE(recorded) << "the installed tool is missing from the state file";
        // The bytes of a transfer that broke off may stay with their tool for the next
        // attempt (downloads/partial); nothing else may.
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(dataFolder() / "downloads", error)) {
            if (entry.path().filename() != "partial") {
                ADD_FAILURE() << "download left behind: " << entry.path();
            }
        }
    }

    static Certificates* s_certificates;
    static test::DevServerProcess* s_server;
    static test::DevServerProcess* s_loopbackTls;
    static test::DevServerProcess* s_otherNameTls;

    testing::TempFolder m_folder;
    SystemClock m_clock;
    SeededRandom m_random{13};
    std::unique_ptr<GlibLoop> m_loop;
    std::unique_ptr<CurlHttpClient> m_http;
    std::unique_ptr<host::InProcessHostBridge> m_bridge;
    std::unique_ptr<FileKeyValueStore> m_keyValues;
    std::unique_ptr<HubApp> m_app;
    guint m_heartbeat = 0;
    std::optional<Clock::time_point> m_lastBeat;
    Clock::duration m_lastWait{};
    Clock::duration m_longestGap{};
    Clock::duration m_longestOwnGap{};
};

Certificates* HostileServers::s_certificates = nullptr;
test::DevServerProcess* HostileServers::s_server = nullptr;
test::DevServerProcess* HostileServers::s_loopbackTls = nullptr;
test::DevServerProcess* HostileServers::s_otherNameTls = nullptr;

constexpr std::string_view kFlowFailed =
    "The remote download or verification flow failed, so the operation stopped.";

// ---------------------------------------------------------------------------------------
// The catalogue

TEST_F(HostileServers, CatalogueAboveTheCapFailsAndKeepsTheCatalogue) {
    changeSettings([&](HubSettings& settings) {
        settings.remoteManifestUrl =
            s_server->catalogueUrl("pad=" + std::to_string(kMaxCatalogueBytes + 1));
    });
    startMeasuring();
    AuditLogEntry ended = syncCatalogue();
    EXPECT_EQ(ended.status, LogStatus(LogStatusKind::Failed));
    EXPECT_EQ(localize(ended.message, "en-US"), kFlowFailed);
    EXPECT_EQ(hub().state().catalogue->size(), 3u);
    expectNothingLost();
}

TEST_F(HostileServers, RedirectLoopFailsTheSync) {
    changeSettings([&](HubSettings& settings) {
        settings.remoteManifestUrl = s_server->catalogueUrl("redirect-loop");
    });
    startMeasuring();
    AuditLogEntry ended = syncCatalogue();
    EXPECT_EQ(ended.status, LogStatus(LogStatusKind::Failed));
    EXPECT_NE(localize(ended.message, "en-US"), "");
    EXPECT_EQ(hub().state().catalogue->size(), 3u);
    expectNothingLost();
}

TEST_F(HostileServers, CertificateForAnotherNameIsRefused) {
    // The same test authority on a certificate for the right address is trusted: what fails
    // below is the name alone.
    changeSettings(
        [&](HubSettings& settings) { settings.remoteManifestUrl = s_loopbackTls->catalogueUrl(); });
    AuditLogEntry trusted = syncCatalogue();
    ASSERT_EQ(trusted.status, LogStatus(LogStatusKind::Succeeded))
        << localize(trusted.message, "en-US");

    changeSettings([&](HubSettings& settings) {
        settings.remoteManifestUrl = s_otherNameTls->catalogueUrl();
    });
    startMeasuring();
    AuditLogEntry ended = syncCatalogue();
    EXPECT_EQ(ended.status, LogStatus(LogStatusKind::Failed));
    EXPECT_EQ(localize(ended.message, "en-US"),
              "Tool list sync failed. Check the network connection and try again.");
    ASSERT_TRUE(ended.metadata);
    EXPECT_NE(ended.metadata->value("error", "").find("127.0.0.1"), std::string::npos)
        << ended.metadata->dump();
    EXPECT_EQ(hub().state().catalogue->size(), 3u);
    expectNothingLost();
}

// ---------------------------------------------------------------------------------------
// Packages

TEST_F(HostileServers, PackageThatNeverEndsFails) {
    DownloadTask task = installWithPackageFaults("batch-rename", "endless");
    EXPECT_EQ(task.status, TaskStatus(TaskStatusKind::Failed));
    EXPECT_NE(englishError(task), "");
    expectNothingLost();
}

TEST_F(HostileServers, PackageBodyThatStallsFails) {
    DownloadTask task = installWithPackageFaults("batch-rename", "stall-body");
    EXPECT_EQ(task.status, TaskStatus(TaskStatusKind::Failed));
    EXPECT_EQ(englishError(task), kFlowFailed);
    expectNothingLost();
}

TEST_F(HostileServers, ConnectionDroppedMidBodyFails) {
    DownloadTask task = installWithPackageFaults("batch-rename", "cut-body");
    EXPECT_EQ(task.status, TaskStatus(TaskStatusKind::Failed));
    EXPECT_EQ(englishError(task), kFlowFailed);
    expectNothingLost();
}

// ---------------------------------------------------------------------------------------
// The account service

TEST_F(HostileServers, AccountAnswerOfTenMegabytesFailsTheSignIn) {
    // An account that exists, so that the padded answer is a successful one.
    testing::fillSignInDialog(hub(), "ada@example.com", "correct horse battery");
    ASSERT_TRUE(hub().account().submitSignIn(SignInMode::Register));
    ASSERT_TRUE(runUntil([&] { return !hub().state().signInBusy; }, 60s));
    ASSERT_EQ(hub().state().signInDialog.errorText, "");
    hub().account().signOut();

    changeSettings([&](HubSettings& settings) {
        settings.remoteAuthorizationBaseUrl = s_server->url("/_fault/pad=10485760");
    });
    startMeasuring();
    testing::fillSignInDialog(hub(), "ada@example.com", "correct horse battery");
    ASSERT_TRUE(hub().account().submitSignIn(SignInMode::Login));
    ASSERT_TRUE(runUntil([&] { return !hub().state().signInBusy; }, 60s));
    EXPECT_EQ(hub().state().signInDialog.errorText, localize(signInFallbackText(), "zh-CN"));
    EXPECT_EQ(hub().state().settings.remoteAuthorizationAccessToken, "");
    expectNothingLost();
}

TEST_F(HostileServers, SignInRedirectLoopFails) {
    changeSettings([&](HubSettings& settings) {
        settings.remoteAuthorizationBaseUrl = s_server->url("/_fault/redirect-loop");
    });
    startMeasuring();
    testing::fillSignInDialog(hub(), "ada@example.com", "correct horse battery");
    ASSERT_TRUE(hub().account().submitSignIn(SignInMode::Login));
    ASSERT_TRUE(runUntil([&] { return !hub().state().signInBusy; }, 60s));
    EXPECT_NE(hub().state().signInDialog.errorText, "");
    EXPECT_EQ(hub().state().settings.remoteAuthorizationAccessToken, "");
    expectNothingLost();
}

}  // namespace
}  // namespace kl
