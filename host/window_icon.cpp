#include "host/window_icon.h"

#include <gtk/gtk.h>

namespace kl::host {
namespace {

// The large icon goes to the window system's copy of the window rather than to
// gtk_window_set_icon: GTK keeps every image it is given for as long as the window lives,
// 4 MiB for the 1024 px logo, although the window system keeps its own copy (on X11 the
// server holds the icon). GTK writes its own icon list (the small icon the window was made
// with) when it realizes the window, so the large one is given after that; GTK realizes the
// main window once and leaves the icon alone from then on.
void giveToWindowSystem(GdkWindow* surface, GdkPixbuf* image) {
    GList icons{};
    icons.data = image;
    gdk_window_set_icon_list(surface, &icons);
}

// On X11 handing over the 1024 px image costs the window's thread about 70 ms (GTK converts it
// into the icon property and an icon pixmap, 4 MiB each, and sends both to the server). Done
// when the window is realized, that delays the window's first appearance and the web view's
// start by as much; so a window that is not yet on screen gets the image once it has drawn for
// the first time and the loop has nothing else to do, while the web process is still starting.
struct PendingIcon {
    GtkWidget* window;  // a reference
    GdkPixbuf* image;   // a reference
};

void releasePending(gpointer data) {
    auto* pending = static_cast<PendingIcon*>(data);
    g_object_unref(pending->window);
    g_object_unref(pending->image);
    delete pending;
}

gboolean giveWhenIdle(gpointer data) {
    auto* pending = static_cast<PendingIcon*>(data);
    if (gtk_widget_get_realized(pending->window) && !gtk_widget_in_destruction(pending->window)) {
        giveToWindowSystem(gtk_widget_get_window(pending->window), pending->image);
    }
    return G_SOURCE_REMOVE;
}

gboolean iconAfterFirstDraw(GtkWidget* window, cairo_t*, gpointer image) {
    auto* pending =
        new PendingIcon{GTK_WIDGET(g_object_ref(window)), GDK_PIXBUF(g_object_ref(image))};
    g_idle_add_full(G_PRIORITY_LOW, &giveWhenIdle, pending, &releasePending);
    // Once is enough: dropping the handler releases its reference to the image (releaseIcon).
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(&iconAfterFirstDraw),
                                         image);
    return FALSE;
}

void releaseIcon(gpointer image, GClosure*) {
    g_object_unref(image);
}

}  // namespace

Result<GdkPixbuf*, std::string> decodeIconImage(std::span<const unsigned char> png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GError* error = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
              gdk_pixbuf_loader_close(loader, &error);
    if (!ok) {
        std::string text = error ? error->message : "the image could not be decoded";
        g_clear_error(&error);
        // Closing again is harmless and releases the loader's state after a failed write.
        gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
        return fail(std::move(text));
    }
    GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
    if (image == nullptr) {
        g_object_unref(loader);
        return fail(std::string("the image holds no pixels"));
    }
    // RGBA with 8 bits per channel: add an opaque alpha channel when the image has none.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(image) ? GDK_PIXBUF(g_object_ref(image))
                                                      : gdk_pixbuf_add_alpha(image, FALSE, 0, 0, 0);
    g_object_unref(loader);
    if (rgba == nullptr || gdk_pixbuf_get_bits_per_sample(rgba) != 8) {
        if (rgba) {
            g_object_unref(rgba);
        }
        return fail(std::string("the image is not 8 bits per channel"));
    }
    return rgba;
}

void runWindowIconStep(GtkWindow* window, std::span<const unsigned char> png,
                       std::ostream& errors) {
    if (window == nullptr) {
        return;
    }
    applyWindowIcon(window, decodeIconImage(png), errors);
}

void applyWindowIcon(GtkWindow* window, Result<GdkPixbuf*, std::string> image,
                     std::ostream& errors) {
    if (!image) {
        errors << "读取 Kitelane Hub 窗口图标失败：" << image.error() << std::endl;
        return;
    }
    if (window == nullptr) {
        g_object_unref(*image);
        return;
    }
    // GTK reports no failure of its own here; a window already being torn down is the one
    // case in which the icon cannot be taken.
    if (gtk_widget_in_destruction(GTK_WIDGET(window))) {
        errors << "设置 Kitelane Hub 窗口图标失败：the window is being closed" << std::endl;
    } else if (gtk_widget_get_realized(GTK_WIDGET(window))) {
        giveToWindowSystem(gtk_widget_get_window(GTK_WIDGET(window)), *image);
    } else {
        // The closure holds a reference until the window has drawn; see iconAfterFirstDraw.
        g_signal_connect_data(window, "draw", G_CALLBACK(iconAfterFirstDraw), g_object_ref(*image),
                              releaseIcon, G_CONNECT_AFTER);
    }
    g_object_unref(*image);
}

}  // namespace kl::host
