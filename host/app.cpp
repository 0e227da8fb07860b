#include "host/app.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include <gtk/gtk.h>

#include "host/embedded_assets.h"
#include "host/environment.h"
#include "host/host_commands.h"
#include "host/in_process_bridge.h"
#include "host/io_error.h"
#include "host/main_window.h"
#include "host/window_icon.h"
#include "platform/loop_glib.h"

namespace kl::host {

namespace {

int shellFailure(const std::string& error) {
    std::cerr << "运行 Kitelane Hub 失败：" << error << std::endl;
    return kShellFailureExitCode;
}

// The window icon image: the embedded one, or for tests the file named by
// KITELANE_TEST_WINDOW_ICON.
void setWindowIcon(GtkWindow* window, const Environment& env) {
    std::optional<std::string> overridePath = env(kWindowIconOverrideVariable);
    if (!overridePath) {
        runWindowIconStep(window, embeddedWindowIconPng(), std::cerr);
        return;
    }
    std::ifstream in(*overridePath, std::ios::binary);
    if (!in) {
        std::cerr << "读取 Kitelane Hub 窗口图标失败：" << ioErrorText(errno) << std::endl;
        return;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::string png = bytes.str();
    runWindowIconStep(window,
                      std::span(reinterpret_cast<const unsigned char*>(png.data()), png.size()),
                      std::cerr);
}

}  // namespace

int runApp(int argc, char** argv) {
    g_set_prgname("kitelane-hub");
    GError* error = nullptr;
    if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &error)) {
        std::string text = error ? error->message : "the window system is not available";
        g_clear_error(&error);
        return shellFailure(text);
    }
    g_set_application_name(kWindowTitle);

    Environment env = processEnvironment();
    GlibLoop loop;
    InProcessHostBridge bridge(loop, HostCommands(env));

    MainWindowOptions options;
    if (auto stateFolder = hubStateFolder(env)) {
        options.profileFolder = *stateFolder / "webview";
    } else {
        std::cerr << "Kitelane Hub: no per-user state folder ($XDG_STATE_HOME or $HOME); "
                     "the interface keeps its data for this run only"
                  << std::endl;
    }
    // The interface of a later stage answers the page's messages; until then the page shows
    // its boot screen and sends nothing.
    options.onPageMessage = [](std::string) {};
    MainWindow main(std::move(options));
    g_signal_connect(main.window(), "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    main.loadInterface();
    setWindowIcon(main.window(), env);
    gtk_widget_show(GTK_WIDGET(main.window()));
    gtk_window_present(main.window());

    gtk_main();
    return 0;
}

}  // namespace kl::host
