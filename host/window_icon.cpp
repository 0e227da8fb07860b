#include "host/window_icon.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include <gtk/gtk.h>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// After every other header: Xlib defines macros such as Status and None.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

namespace kl::host {
namespace {

// The window system's own path: GDK hands the image over as an icon list.
void giveThroughGdk(GdkWindow* surface, GdkPixbuf* image) {
    GList icons{};
    icons.data = image;
    gdk_window_set_icon_list(surface, &icons);
}

#ifdef GDK_WINDOWING_X11
// On X11 an image this large reaches the window manager only as the icon pixmap of the
// window's WM_HINTS: GDK leaves it out of _NET_WM_ICON, which would outgrow a request. GDK
// paints that pixmap with cairo, and cairo uploads the pixels through a shared-memory pool
// that it keeps for the life of the process: the 4 MiB the icon touched stay resident, about
// 2.5 MiB of the hub's memory once the server's share is taken off. So the hub writes the
// pixmap and its mask itself with plain image requests, which leave nothing behind in the
// process. GDK rewrites WM_HINTS only when the window is shown anew or its icon, urgency,
// focus or group changes; the hub's main window does none of that after it has drawn.

// The pixel value of an 8-bit channel in a visual's colour mask.
unsigned long channelBits(unsigned value, unsigned long mask) {
    if (mask == 0) {
        return 0;
    }
    int shift = 0;
    while (((mask >> shift) & 1UL) == 0) {
        ++shift;
    }
    const unsigned long top = mask >> shift;
    return ((static_cast<unsigned long>(value) * top + 127) / 255) << shift;
}

// The icon pixmaps of a window, freed when the window goes (the server would free them when
// the hub's connection closes, but the tests make many windows in one process).
struct IconPixmaps {
    GdkDisplay* display;  // a reference
    Pixmap image;
    Pixmap mask;
};

void freeIconPixmaps(gpointer data) {
    auto* pixmaps = static_cast<IconPixmaps*>(data);
    if (!gdk_display_is_closed(pixmaps->display)) {
        Display* x = GDK_DISPLAY_XDISPLAY(pixmaps->display);
        gdk_x11_display_error_trap_push(pixmaps->display);
        XFreePixmap(x, pixmaps->image);
        XFreePixmap(x, pixmaps->mask);
        gdk_x11_display_error_trap_pop_ignored(pixmaps->display);
    }
    g_object_unref(pixmaps->display);
    delete pixmaps;
}

constexpr char kIconPixmapsKey[] = "kitelane-icon-pixmaps";

// XDestroyImage frees the image and its data (with free()).
struct ImageDeleter {
    void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImageHandle = std::unique_ptr<XImage, ImageDeleter>;

ImageHandle blankImage(Display* x, Visual* visual, unsigned depth, int format, int width,
                       int height) {
    ImageHandle image(XCreateImage(x, visual, depth, format, 0, nullptr,
                                   static_cast<unsigned>(width), static_cast<unsigned>(height), 32,
                                   0));
    if (image) {
        image->data = static_cast<char*>(std::calloc(
            static_cast<std::size_t>(image->bytes_per_line), static_cast<std::size_t>(height)));
        if (image->data == nullptr) {
            image.reset();
        }
    }
    return image;
}

// Writes `image` (8-bit RGBA) as the window's icon pixmap, with a mask in which alpha of at
// least a half is opaque. False when the screen's visual cannot show it.
bool giveAsX11Pixmap(GdkWindow* surface, GdkPixbuf* image) {
    GdkDisplay* display = gdk_window_get_display(surface);
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const Window window = GDK_WINDOW_XID(surface);
    const int screen = DefaultScreen(x);
    Visual* visual = DefaultVisual(x, screen);
    const auto depth = static_cast<unsigned>(DefaultDepth(x, screen));
    if (visual->c_class != TrueColor && visual->c_class != DirectColor) {
        return false;
    }
    const int width = gdk_pixbuf_get_width(image);
    const int height = gdk_pixbuf_get_height(image);
    const int stride = gdk_pixbuf_get_rowstride(image);
    const guchar* pixels = gdk_pixbuf_read_pixels(image);
    ImageHandle colour = blankImage(x, visual, depth, ZPixmap, width, height);
    ImageHandle shape = blankImage(x, visual, 1, XYPixmap, width, height);
    if (!colour || !shape) {
        return false;
    }
    std::array<unsigned long, 256> red{};
    std::array<unsigned long, 256> green{};
    std::array<unsigned long, 256> blue{};
    for (unsigned value = 0; value < 256; ++value) {
        red[value] = channelBits(value, visual->red_mask);
        green[value] = channelBits(value, visual->green_mask);
        blue[value] = channelBits(value, visual->blue_mask);
    }
    // XPutPixel takes about 20 ns a pixel, 40 ms for the two images of the 1024 px logo; the
    // layouts of nearly every screen (32 bits a pixel, bits in the machine's order) are
    // written directly.
    const int native = G_BYTE_ORDER == G_LITTLE_ENDIAN ? LSBFirst : MSBFirst;
    const bool directColour = colour->bits_per_pixel == 32 && colour->byte_order == native;
    const bool directShape = shape->bitmap_bit_order == LSBFirst && shape->byte_order == LSBFirst;
    for (int row = 0; row < height; ++row) {
        const guchar* p = pixels + static_cast<std::ptrdiff_t>(row) * stride;
        auto* colourRow = reinterpret_cast<std::uint32_t*>(
            colour->data + static_cast<std::ptrdiff_t>(row) * colour->bytes_per_line);
        auto* shapeRow = reinterpret_cast<unsigned char*>(
            shape->data + static_cast<std::ptrdiff_t>(row) * shape->bytes_per_line);
        for (int column = 0; column < width; ++column, p += 4) {
            const unsigned long value = red[p[0]] | green[p[1]] | blue[p[2]];
            const bool opaque = p[3] >= 128;
            if (directColour) {
                colourRow[column] = static_cast<std::uint32_t>(value);
            } else {
                XPutPixel(colour.get(), column, row, value);
            }
            if (directShape) {
                shapeRow[column / 8] |=
                    static_cast<unsigned char>(opaque ? 1U << (column % 8) : 0U);
            } else {
                XPutPixel(shape.get(), column, row, opaque ? 1 : 0);
            }
        }
    }

    const auto w = static_cast<unsigned>(width);
    const auto h = static_cast<unsigned>(height);
    // A refusal of the server (out of memory for the pixmaps, say) costs the icon, never the
    // hub: GDK ends the process on an X error nobody expected.
    gdk_x11_display_error_trap_push(display);
    auto* pixmaps =
        new IconPixmaps{GDK_DISPLAY(g_object_ref(display)), XCreatePixmap(x, window, w, h, depth),
                        XCreatePixmap(x, window, w, h, 1)};
    // Xlib cuts an image larger than a request into several.
    for (auto [target, source] :
         {std::pair{pixmaps->image, colour.get()}, std::pair{pixmaps->mask, shape.get()}}) {
        GC gc = XCreateGC(x, target, 0, nullptr);
        XPutImage(x, target, gc, source, 0, 0, 0, 0, w, h);
        XFreeGC(x, gc);
    }

    XWMHints* current = XGetWMHints(x, window);
    XWMHints hints = current != nullptr ? *current : XWMHints{};
    if (current != nullptr) {
        XFree(current);
    }
    hints.flags |= IconPixmapHint | IconMaskHint;
    hints.icon_pixmap = pixmaps->image;
    hints.icon_mask = pixmaps->mask;
    XSetWMHints(x, window, &hints);
    XFlush(x);
    gdk_x11_display_error_trap_pop_ignored(display);
    // Replaces (and so frees) the pixmaps of an earlier handover to this window.
    g_object_set_data_full(G_OBJECT(surface), kIconPixmapsKey, pixmaps, &freeIconPixmaps);
    return true;
}
#endif

// The large icon goes to the window system's copy of the window rather than to
// gtk_window_set_icon: GTK keeps every image it is given for as long as the window lives,
// 4 MiB for the 1024 px logo, although the window system keeps its own copy (on X11 the
// server holds the icon). GTK writes its own icon list (the small icon the window was made
// with) when it realizes the window, so the large one is given after that; GTK realizes the
// main window once and leaves the icon alone from then on.
void giveToWindowSystem(GdkWindow* surface, GdkPixbuf* image) {
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(gdk_window_get_display(surface)) && giveAsX11Pixmap(surface, image)) {
        return;
    }
#endif
    giveThroughGdk(surface, image);
}

// On X11 handing over the 1024 px image costs the window's thread about 20 ms (through GDK it
// took about 70 ms). Done when the window is realized, that delays the window's first appearance
// and the web view's start by as much; so a window that is not yet on screen gets the image once it
// has drawn for the first time and the loop has nothing else to do, while the web process is still
// starting.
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
