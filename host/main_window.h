#pragma once

// The main window: the one place where the window and its web view are made. It holds the
// web view filling the whole window, serves the interface under kitelane://app, keeps the
// view on that origin and carries the page channel.

#include <filesystem>
#include <memory>
#include <optional>

#include "host/asset_scheme.h"
#include "host/navigation_guard.h"
#include "host/page_channel.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace kl::host {

// The window's configuration.
inline constexpr char kWindowTitle[] = "Kitelane";
inline constexpr int kWindowWidth = 1120;
inline constexpr int kWindowHeight = 720;
inline constexpr int kWindowMinWidth = 760;
inline constexpr int kWindowMinHeight = 520;

struct MainWindowOptions {
    AssetLookup assets = embeddedAssets();
    // Where the web view keeps its storage (the interface's key/value data among it); an
    // empty path keeps everything in memory for this run only.
    std::filesystem::path profileFolder;
    ExternalOpener openExternal = systemBrowserOpener();
    PageChannel::MessageHandler onPageMessage;
    // Lets a WebDriver client drive the window (started with --automation): the web context
    // accepts automation sessions and hands them this window's view, the view is marked as
    // controlled by automation, the window has no minimum size, and a close request from
    // the session closes the window. A normal start never sets it.
    bool automation = false;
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

private:
    GtkWindow* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    std::unique_ptr<PageChannel> m_channel;
};

}  // namespace kl::host
