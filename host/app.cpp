#include "host/app.h"

#include <algorithm>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <vector>

#include <gtk/gtk.h>

#include "app/hub_app.h"
#include "host/command_line.h"
#include "host/embedded_assets.h"
#include "host/environment.h"
#include "host/first_screen.h"
#include "host/heartbeat.h"
#include "host/host_commands.h"
#include "host/in_process_bridge.h"
#include "host/io_error.h"
#include "host/main_window.h"
#include "host/page_bridge_protocol.h"
#include "host/page_channel.h"
#include "host/page_script_engine.h"
#include "host/start_trace.h"
#include "host/web_view_painting.h"
#include "host/window_icon.h"
#include "platform/clock.h"
#include "platform/heap.h"
#include "platform/http_curl.h"
#include "platform/image_viewer_gio.h"
#include "platform/key_value_store_posix.h"
#include "platform/loop_glib.h"
#include "platform/random.h"
#include "platform/secret_store_libsecret.h"
#include "platform/thread_priority.h"
#include "platform/worker.h"
#include "ui/kit/icons.h"
#include "ui/render/html.h"
#include "ui/shell/hub_shell.h"

namespace kl::host {

namespace {

int shellFailure(const std::string& error) {
    std::cerr << "运行 Kitelane Hub 失败：" << error << std::endl;
    return kShellFailureExitCode;
}

// The window icon image, decoded: the embedded one, or for tests the file named by
// KITELANE_TEST_WINDOW_ICON. Runs on its own thread (a 1024 × 1024 PNG takes a while).
Result<GdkPixbuf*, std::string> decodeWindowIcon(std::optional<std::string> overridePath) {
    if (!overridePath) {
        return decodeIconImage(embeddedWindowIconPng());
    }
    std::ifstream in(*overridePath, std::ios::binary);
    if (!in) {
        return fail(ioErrorText(errno));
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::string png = bytes.str();
    return decodeIconImage(
        std::span(reinterpret_cast<const unsigned char*>(png.data()), png.size()));
}

// Closing the window ends gtk_main; the last change of the state is written before the
// process leaves. Bounded, so that a write that never answers cannot keep a closed hub alive.
void flushBeforeExit(HubApp& hub) {
    bool done = false;
    bool timedOut = false;
    hub.flush([&done] { done = true; });
    if (done) {
        return;
    }
    guint timer = g_timeout_add_seconds(
        10,
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timedOut);
    while (!done && !timedOut) {
        g_main_context_iteration(nullptr, TRUE);
    }
    if (!timedOut) {
        g_source_remove(timer);
    }
}

// The first messages each way, for the start trace.
std::string_view messageType(std::string_view message) {
    constexpr std::string_view kType = "\"type\":\"";
    std::size_t at = message.find(kType);
    if (at == std::string_view::npos) {
        return "?";
    }
    std::string_view rest = message.substr(at + kType.size());
    return rest.substr(0, rest.find('"'));
}

void traceFirstPageMessages(std::string_view message) {
    static int count = 0;
    if (startTraceEnabled() && count < 8) {
        ++count;
        traceStartStep("page sent " + std::string(messageType(message)));
    }
}

void traceFirstHostMessages(std::string_view message) {
    static int count = 0;
    if (startTraceEnabled() && count < 8) {
        ++count;
        traceStartStep("host sends " + std::string(messageType(message)) + " (" +
                       std::to_string(message.size()) + " bytes)");
    }
}

}  // namespace

int runApp(int argc, char** argv) {
    traceStartStep("main");
    g_set_prgname("kitelane-hub");
    // The hub's own options first; the toolkit refuses options it does not know.
    CommandLine commandLine = parseCommandLine(argc, argv);
    std::vector<char*> toolkitArgs;
    for (std::string& arg : commandLine.rest) {
        toolkitArgs.push_back(arg.data());
    }
    toolkitArgs.push_back(nullptr);
    int toolkitArgc = static_cast<int>(toolkitArgs.size()) - 1;
    char** toolkitArgv = toolkitArgs.data();
    // This thread handles input and draws; it reacts first when it wakes. The threads it
    // starts (network, worker, host commands, the web view's) keep the default turns.
    preferPromptWakeups();
    returnLargeBlocksWhenFreed();
    runPageScriptsInterpreted();
    // Until the window's view exists (host/web_view_painting.h).
    OpenGlKeptFromWindowProcess openGlKept;
    GError* error = nullptr;
    if (!gtk_init_with_args(&toolkitArgc, &toolkitArgv, nullptr, nullptr, nullptr, &error)) {
        std::string text = error ? error->message : "the window system is not available";
        g_clear_error(&error);
        return shellFailure(text);
    }
    g_set_application_name(kWindowTitle);
    traceStartStep("toolkit ready");
    // The page's end of the interface's channel ships beside the program; without it the
    // window would show a page that cannot be used.
    std::optional<std::filesystem::path> pageBridge = installedPageBridgeFolder();
    if (!pageBridge) {
        return shellFailure(std::string("找不到界面模块 ") + kPageBridgeModule +
                            "（应在程序旁的 web-extensions 文件夹中）");
    }

    Environment env = processEnvironment();
    for (const std::string& note : commandLine.notes) {
        std::cerr << "Kitelane Hub: " << note << std::endl;
    }
    GlibLoop loop;
    // The host commands (reading and writing the state file, starting tools) run on a thread
    // of their own, so a slow flush to the disk never holds up the window.
    ThreadWorker hostCommandWorker;
    InProcessHostBridge bridge(loop, HostCommands(env), &hostCommandWorker);

    // Images the interface shows before they are sent (attachment previews); served by the
    // window's asset scheme, so they outlive it.
    MemoryPreviewResources previews;

    // The interface's state: loaded through the host commands, saved after every change.
    auto stateFolder = hubStateFolder(env);
    SystemClock clock;
    std::unique_ptr<Random> random = makeSystemRandom();
    std::unique_ptr<KeyValueStore> keyValues;
    if (stateFolder) {
        keyValues = std::make_unique<FileKeyValueStore>(keyValueFolderIn(*stateFolder));
    }
    std::unique_ptr<SecretStore> secrets = makeLibsecretStore(loop, currentUserName());
    // Package downloads (and later the catalogue and the account service) go through it; it
    // outlives the app state and goes before the loop.
    CurlHttpClient http(loop);
    HubConfig config = builtHubConfig();
    if (commandLine.catalogueUrl) {
        config.remoteManifestUrl = *commandLine.catalogueUrl;
    }
    if (commandLine.accountUrl) {
        config.remoteAuthorizationBaseUrl = *commandLine.accountUrl;
    }
    HubPorts ports{loop, clock, *random, &bridge, keyValues.get(), secrets.get(), config};
    ports.http = &http;
    // Opened attachments go to the desktop's image viewer; a test of the real window may name
    // a program of its own instead (only together with --automation).
    GioImageViewer desktopViewer;
    std::unique_ptr<ProgramImageViewer> testViewer;
    if (std::optional<std::string> program = env(kImageViewerOverrideVariable);
        program && !program->empty()) {
        if (commandLine.automation) {
            testViewer = std::make_unique<ProgramImageViewer>(*program);
        } else {
            std::cerr << "Kitelane Hub: " << kImageViewerOverrideVariable
                      << " is only honoured with --automation; ignored" << std::endl;
        }
    }
    ports.imageViewer = testViewer ? static_cast<ImageViewer*>(testViewer.get()) : &desktopViewer;
    ports.previews = &previews;
    if (auto dataFolder = hubDataFolder(env)) {
        ports.dataFolder = *dataFolder;
    }
    HubApp hub(std::move(ports));
    traceStartStep("hub built");
    std::unique_ptr<Heartbeat> heartbeat;
    if (std::optional<std::string> log = env(kHeartbeatVariable)) {
        heartbeat = std::make_unique<Heartbeat>(
            *log,
            [&hub] {
                const auto& tasks = hub.state().runtime.downloadTasks;
                return std::any_of(tasks.begin(), tasks.end(), [](const DownloadTask& task) {
                    return isActiveTaskStatus(task.status);
                });
            },
            env(kHeartbeatSourceVariable) == "timeout" ? Heartbeat::Source::timeout
                                                       : Heartbeat::Source::wakeup);
    }

    // The page's messages go to the shell, which exists before the page can send any.
    std::unique_ptr<HubShell> shell;
    MainWindowOptions options;
    // The entry page is served with the current screen in it once the local state has been
    // read, so the first paint is the shell rather than the boot screen.
    options.assets = withFirstScreen(
        withPreviews(embeddedAssets(), previews), [&shell]() -> std::optional<PageScreen> {
            std::optional<HubShell::ServedScreen> served =
                shell ? shell->screenForNewPage() : std::nullopt;
            if (!served) {
                return std::nullopt;
            }
            traceStartStep("entry page served with the shell");
            return PageScreen{ui::toHtml(served->screen.root), std::string(ui::kit::iconSymbols()),
                              served->screen.documentAttributes, served->token};
        });
    options.pageBridgeFolder = *pageBridge;
    options.automation = commandLine.automation;
    options.interfaceLostMessage = [&hub] {
        return std::string(hub.state().settings.locale == kLocaleEnUS ? kInterfaceLostEn
                                                                      : kInterfaceLostZh);
    };
    if (stateFolder) {
        options.profileFolder = *stateFolder / "webview";
    } else {
        std::cerr << "Kitelane Hub: no per-user state folder ($XDG_STATE_HOME or $HOME); "
                     "the interface keeps its data for this run only"
                  << std::endl;
    }
    options.onPageMessage = [&shell](std::string message) {
        traceFirstPageMessages(message);
        if (shell) {
            shell->receive(message);
        }
    };
    MainWindow main(std::move(options));
    // Before the view's first load starts the web process, which needs the driver.
    openGlKept.restore();
    traceStartStep("window built");
    g_signal_connect(main.window(), "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    shell = std::make_unique<HubShell>(hub, [&main](const std::string& message) {
        traceFirstHostMessages(message);
        main.channel().send(message);
    });
    // The network waits for the interface's first frame (see below).
    hub.start(HubApp::LaunchWork::afterInterfaceShown);
    traceStartStep("hub started");
    hub.whenLocalStateLoaded([] { traceStartStep("local state loaded"); });

    main.loadInterface();
    traceStartStep("interface load asked");
    // Until the interface has shown its first frame, the window's thread and the web process
    // have the processor to themselves: the launch sync (and loading the network library),
    // and decoding the 1024 px window icon and handing it to the window system (about 30 ms
    // of processor time), wait for it. The window shows its small icon until then.
    std::future<void> windowIcon;
    main.whenInterfaceShown([&] {
        traceStartStep("interface shown");
        hub.interfaceShown();
        windowIcon = std::async(
            std::launch::async,
            [&loop, window = main.window(), overridePath = env(kWindowIconOverrideVariable)] {
                loop.post([window, icon = decodeWindowIcon(overridePath)]() mutable {
                    applyWindowIcon(window, std::move(icon), std::cerr);
                });
            });
    });
    gtk_widget_show(GTK_WIDGET(main.window()));
    traceStartStep("window shown");
    gtk_window_present(main.window());
    traceStartStep("window presented, main loop starts");

    gtk_main();
    heartbeat.reset();
    // The interface has closed: its timers end, and no page message reaches the state.
    shell->close();
    flushBeforeExit(hub);
    return 0;
}

}  // namespace kl::host
