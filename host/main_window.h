#pragma once

// The main window: the one place where the window and its web view are made. It holds the
// web view filling the whole window, serves the interface under kitelane://app, keeps the
// view on that origin and carries the page channel.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/asset_scheme.h"
#include "host/navigation_guard.h"
#include "host/page_channel.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef void* gpointer;

namespace kl::host {

// The window's configuration.
inline constexpr char kWindowTitle[] = "Kitelane";
inline constexpr int kWindowWidth = 1120;
inline constexpr int kWindowHeight = 720;
inline constexpr int kWindowMinWidth = 760;
inline constexpr int kWindowMinHeight = 520;

// When the web process ends on its own (a crash, the memory limit), the interface is loaded
// again and draws the current state, which lives in this process. After this many ends within
// kWebProcessCrashWindowMs the window shows a short message instead of trying again.
inline constexpr int kWebProcessCrashLimit = 3;
inline constexpr unsigned kInterfaceShownFallbackMs = 3000;
inline constexpr std::int64_t kWebProcessCrashWindowMs = 60'000;
inline constexpr char kInterfaceLostZh[] =
    "Kitelane 界面多次意外退出，已停止重新加载。请关闭并重新打开 Kitelane。";
inline constexpr char kInterfaceLostEn[] =
    "The Kitelane interface stopped unexpectedly several times and is no longer reloaded. "
    "Close Kitelane and open it again.";

struct MainWindowOptions {
    AssetLookup assets = embeddedAssets();
    // Where the web view keeps its storage (the interface's key/value data among it); an
    // empty path keeps everything in memory for this run only.
    std::filesystem::path profileFolder;
    ExternalOpener openExternal = systemBrowserOpener();
    PageChannel::MessageHandler onPageMessage;
    // Where the page bridge module is (see PageChannel; installedPageBridgeFolder finds the
    // hub's own). Without it the page channel carries nothing.
    std::filesystem::path pageBridgeFolder;
    // Lets a WebDriver client drive the window (started with --automation): the web context
    // accepts automation sessions and hands them this window's view, the view is marked as
    // controlled by automation, the window has no minimum size, and a close request from
    // the session closes the window. A normal start never sets it.
    bool automation = false;
    // A monotonic clock in milliseconds (tests pass their own); the system's when empty.
    std::function<std::int64_t()> monotonicMs;
    // The text shown once the web process has ended too often; both kInterfaceLost texts
    // when empty. Asked for when it is shown, so it can follow the interface's language.
    std::function<std::string()> interfaceLostMessage;
};

class MainWindow {
public:
    // Creates the window (not yet shown) with the 16 × 16 application icon and its web view,
    // with the scheme, the navigation guard and the page channel installed.
    explicit MainWindow(MainWindowOptions options);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    GtkWindow* window() const { return m_window; }
    WebKitWebView* view() const { return m_view; }
    PageChannel& channel() { return *m_channel; }

    // Navigates the view to the interface's entry page.
    void loadInterface();

    // Runs `shown` once, on the loop thread, when the window has drawn the interface's first
    // frame: the window's first draw after an interface page finished loading, or
    // kInterfaceShownFallbackMs after loadInterface() when no such draw comes (a window that
    // is not on screen draws nothing). At once when that has happened already.
    void whenInterfaceShown(std::function<void()> shown);

    // Whether the window shows the message about the lost interface instead of the view.
    bool showsInterfaceLost() const { return m_lostMessage != nullptr; }
    // The times the web process ended since the window was made.
    int webProcessEnds() const { return m_webProcessEnds; }

private:
    static void webProcessTerminated(WebKitWebView* view, int reason, gpointer self);
    void interfaceShown();
    static void viewDestroyed(GtkWidget* view, gpointer self);
    void webProcessEnded();
    void showInterfaceLost();

    GtkWindow* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    std::unique_ptr<PageChannel> m_channel;
    std::function<std::int64_t()> m_monotonicMs;
    std::function<std::string()> m_interfaceLostMessage;
    std::deque<std::int64_t> m_recentEnds;
    int m_webProcessEnds = 0;
    bool m_viewDestroyed = false;
    GtkWidget* m_lostMessage = nullptr;
    // The interface's first frame (whenInterfaceShown).
    bool m_interfaceLoaded = false;
    bool m_interfaceShown = false;
    bool m_shownScheduled = false;
    unsigned m_shownFallback = 0;
    std::vector<std::function<void()>> m_whenShown;
};

}  // namespace kl::host
