#include "host/main_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host/embedded_assets.h"
#include "host/start_trace.h"
#include "host/web_view_painting.h"
#include "host/window_icon.h"

namespace kl::host {

namespace {

WebKitWebContext* makeWebContext(const std::filesystem::path& profileFolder,
                                 const std::filesystem::path& pageBridgeFolder) {
    WebKitWebsiteDataManager* data;
    if (profileFolder.empty()) {
        data = webkit_website_data_manager_new_ephemeral();
    } else {
        std::string dataFolder = (profileFolder / "data").string();
        std::string cacheFolder = (profileFolder / "cache").string();
        data =
            webkit_website_data_manager_new("base-data-directory", dataFolder.c_str(),
                                            "base-cache-directory", cacheFolder.c_str(), nullptr);
    }
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    if (!pageBridgeFolder.empty()) {
        usePageBridge(context, pageBridgeFolder);
    }
    return context;
}

// An automation session drives the one view the hub has.
WebKitWebView* viewForSession(WebKitAutomationSession*, gpointer view) {
    return WEBKIT_WEB_VIEW(view);
}

void automationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "kitelane-hub");
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(viewForSession), view);
}

}  // namespace

MainWindow::MainWindow(MainWindowOptions options)
    : m_monotonicMs(std::move(options.monotonicMs)),
      m_interfaceLostMessage(std::move(options.interfaceLostMessage)) {
    if (!m_monotonicMs) {
        m_monotonicMs = [] { return static_cast<std::int64_t>(g_get_monotonic_time() / 1000); };
    }
    WebKitWebContext* context = makeWebContext(options.profileFolder, options.pageBridgeFolder);
    registerInterfaceScheme(context, std::move(options.assets));
    if (options.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
    }
    // Held by this object as well as by the window, so that it can be handled until this
    // object goes (after the user closed the window, or while a message stands in its place).
    m_view = WEBKIT_WEB_VIEW(g_object_ref_sink(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation",
                     options.automation ? TRUE : FALSE, nullptr)));
    if (options.automation) {
        // Tied to the view, so a session that starts after the view is gone finds nothing.
        g_signal_connect_object(context, "automation-started", G_CALLBACK(automationStarted),
                                m_view, static_cast<GConnectFlags>(0));
    }
    g_object_unref(context);
    useDirectPainting(m_view);

    m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    // Held so that window() stays valid until this object goes, even after the user closed
    // the window.
    g_object_ref_sink(m_window);
    gtk_window_set_title(m_window, kWindowTitle);
    gtk_window_set_default_size(m_window, kWindowWidth, kWindowHeight);
    if (!options.automation) {
        GdkGeometry limits{};
        limits.min_width = kWindowMinWidth;
        limits.min_height = kWindowMinHeight;
        gtk_window_set_geometry_hints(m_window, nullptr, &limits, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(m_window, TRUE);
    if (auto icon = decodeIconImage(embeddedSmallIconPng())) {
        gtk_window_set_icon(m_window, *icon);
        g_object_unref(*icon);
    }
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    gtk_widget_show(GTK_WIDGET(m_view));

    if (options.automation) {
        g_signal_connect_swapped(m_view, "close", G_CALLBACK(gtk_window_close), m_window);
    }

    traceWindowMilestones(m_window, m_view);
    guardNavigation(m_view, std::move(options.openExternal));
    m_channel = std::make_unique<PageChannel>(m_view, std::move(options.onPageMessage));
    g_signal_connect(m_view, "web-process-terminated",
                     G_CALLBACK(&MainWindow::webProcessTerminated), this);
    g_signal_connect(m_view, "destroy", G_CALLBACK(&MainWindow::viewDestroyed), this);
    // The interface's first frame: the first draw of the window after an interface page
    // finished loading (WebKit draws the page's first frame just after).
    g_signal_connect(
        m_view, "load-changed",
        G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
            const char* uri = webkit_web_view_get_uri(view);
            if (event == WEBKIT_LOAD_FINISHED && uri != nullptr && isInterfaceUri(uri)) {
                static_cast<MainWindow*>(data)->m_interfaceLoaded = true;
            }
        }),
        this);
    g_signal_connect_after(
        m_window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) {
            auto* self = static_cast<MainWindow*>(data);
            if (self->m_interfaceLoaded && !self->m_interfaceShown && !self->m_shownScheduled) {
                self->m_shownScheduled = true;
                // After the frame has gone to the screen, not inside it.
                g_idle_add_full(
                    G_PRIORITY_DEFAULT_IDLE,
                    [](gpointer me) {
                        static_cast<MainWindow*>(me)->interfaceShown();
                        return G_SOURCE_REMOVE;
                    },
                    self, nullptr);
            }
            return FALSE;
        }),
        this);
}

void MainWindow::viewDestroyed(GtkWidget*, gpointer self) {
    static_cast<MainWindow*>(self)->m_viewDestroyed = true;
}

MainWindow::~MainWindow() {
    g_signal_handlers_disconnect_by_data(m_view, this);
    g_signal_handlers_disconnect_by_data(m_window, this);
    g_idle_remove_by_data(this);
    if (m_shownFallback != 0) {
        g_source_remove(m_shownFallback);
    }
    m_channel.reset();
    if (m_lostMessage != nullptr) {
        // The view left the window for the message: the window's end does not reach it.
        gtk_widget_destroy(GTK_WIDGET(m_view));
    }
    gtk_widget_destroy(GTK_WIDGET(m_window));
    g_object_unref(m_window);
    g_object_unref(m_view);
}

void MainWindow::webProcessTerminated(WebKitWebView* view, int, gpointer data) {
    // Whatever the reason (a crash, the memory limit, a request), the page is gone; a view
    // that is itself going (the window closed) needs nothing more.
    auto* self = static_cast<MainWindow*>(data);
    if (!self->m_viewDestroyed && !gtk_widget_in_destruction(GTK_WIDGET(view))) {
        self->webProcessEnded();
    }
}

void MainWindow::webProcessEnded() {
    ++m_webProcessEnds;
    if (m_lostMessage != nullptr) {
        return;
    }
    std::int64_t now = m_monotonicMs();
    m_recentEnds.push_back(now);
    while (!m_recentEnds.empty() && now - m_recentEnds.front() >= kWebProcessCrashWindowMs) {
        m_recentEnds.pop_front();
    }
    if (static_cast<int>(m_recentEnds.size()) >= kWebProcessCrashLimit) {
        showInterfaceLost();
        return;
    }
    // The state lives in this process: the page that loads now asks for the whole frame of
    // the current state and shows it as it was.
    loadInterface();
}

void MainWindow::showInterfaceLost() {
    std::string text = m_interfaceLostMessage
                           ? m_interfaceLostMessage()
                           : std::string(kInterfaceLostZh) + "\n" + kInterfaceLostEn;
    gtk_container_remove(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    m_lostMessage = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(m_lostMessage), TRUE);
    gtk_label_set_justify(GTK_LABEL(m_lostMessage), GTK_JUSTIFY_CENTER);
    gtk_label_set_selectable(GTK_LABEL(m_lostMessage), TRUE);
    gtk_widget_set_margin_start(m_lostMessage, 32);
    gtk_widget_set_margin_end(m_lostMessage, 32);
    gtk_container_add(GTK_CONTAINER(m_window), m_lostMessage);
    gtk_widget_show(m_lostMessage);
}

void MainWindow::loadInterface() {
    webkit_web_view_load_uri(m_view, kInterfaceEntryUrl);
    if (!m_interfaceShown && m_shownFallback == 0) {
        m_shownFallback = g_timeout_add(
            kInterfaceShownFallbackMs,
            [](gpointer data) {
                auto* self = static_cast<MainWindow*>(data);
                self->m_shownFallback = 0;
                self->interfaceShown();
                return G_SOURCE_REMOVE;
            },
            this);
    }
}

void MainWindow::whenInterfaceShown(std::function<void()> shown) {
    if (m_interfaceShown) {
        shown();
        return;
    }
    m_whenShown.push_back(std::move(shown));
}

void MainWindow::interfaceShown() {
    if (m_interfaceShown) {
        return;
    }
    m_interfaceShown = true;
    if (m_shownFallback != 0) {
        g_source_remove(m_shownFallback);
        m_shownFallback = 0;
    }
    std::vector<std::function<void()>> actions;
    actions.swap(m_whenShown);
    for (auto& action : actions) {
        action();
    }
}

}  // namespace kl::host
