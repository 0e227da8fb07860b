#include "host/main_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host/embedded_assets.h"
#include "host/window_icon.h"

namespace kl::host {

namespace {

WebKitWebContext* makeWebContext(const std::filesystem::path& profileFolder) {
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

MainWindow::MainWindow(MainWindowOptions options) {
    WebKitWebContext* context = makeWebContext(options.profileFolder);
    registerInterfaceScheme(context, std::move(options.assets));
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (options.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
    }
    m_view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                     "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
    if (options.automation) {
        // Tied to the view, so a session that starts after the view is gone finds nothing.
        g_signal_connect_object(context, "automation-started", G_CALLBACK(automationStarted),
                                m_view, static_cast<GConnectFlags>(0));
    }
    g_object_unref(content);
    g_object_unref(context);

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

    guardNavigation(m_view, std::move(options.openExternal));
    m_channel = std::make_unique<PageChannel>(m_view, std::move(options.onPageMessage));
}

MainWindow::~MainWindow() {
    m_channel.reset();
    gtk_widget_destroy(GTK_WIDGET(m_window));
    g_object_unref(m_window);
}

void MainWindow::loadInterface() {
    webkit_web_view_load_uri(m_view, kInterfaceEntryUrl);
}

}  // namespace kl::host
