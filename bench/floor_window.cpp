// The floor of the hub's start: a bare GTK 3 window of the hub's size holding one WebKitGTK
// web view that shows a static HTML file (a snapshot of the hub's settled home screen, markup
// and styles inline), painted as the hub paints its view. Nothing else: no custom scheme, no
// script channel, no state. What the hub's start costs beyond this is what the hub itself adds.
//
//   floor_window FILE.html
//
// The window closes like any other (WM_DELETE_WINDOW) and the program then leaves.

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host/main_window.h"
#include "host/web_view_painting.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: floor_window FILE.html\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "floor_window: cannot read %s\n", argv[1]);
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    const std::string html = text.str();

    // KL_FLOOR_NO_WINDOW_OPENGL=1 keeps the OpenGL driver out of the window's process until the
    // view exists, as the hub does (host/web_view_painting.h): a bare window does not, so the
    // floor of the goals loads it; this shows the floor with the hub's start-up.
    std::optional<kl::host::OpenGlKeptFromWindowProcess> openGlKept;
    if (g_getenv("KL_FLOOR_NO_WINDOW_OPENGL") != nullptr) {
        openGlKept.emplace();
    }
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "floor");
    gtk_window_set_default_size(GTK_WINDOW(window), kl::host::kWindowWidth,
                                kl::host::kWindowHeight);
    GtkWidget* view = webkit_web_view_new();
    // Painted as the hub paints its view (KL_FLOOR_DEFAULT_PAINTING=1 keeps WebKit's default,
    // to see what that choice is worth).
    if (g_getenv("KL_FLOOR_DEFAULT_PAINTING") == nullptr) {
        kl::host::useDirectPainting(WEBKIT_WEB_VIEW(view));
    }
    if (openGlKept) {
        openGlKept->restore();
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html.c_str(), "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
