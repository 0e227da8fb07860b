#pragma once

// Reading a window's icon as the window manager sees it, for the window tests. Include it
// after every other header: Xlib defines macros such as Status and None.

#include <utility>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kl::host::testing {

// Width and height of the icon pixmap in `window`'s WM_HINTS; {0, 0} while it has none.
inline std::pair<unsigned, unsigned> iconPixmapSize(Display* display, Window window) {
    std::pair<unsigned, unsigned> size{0, 0};
    XWMHints* hints = XGetWMHints(display, window);
    if (hints == nullptr) {
        return size;
    }
    if (hints->flags & IconPixmapHint) {
        Window root = 0;
        int x = 0;
        int y = 0;
        unsigned border = 0;
        unsigned depth = 0;
        XGetGeometry(display, hints->icon_pixmap, &root, &x, &y, &size.first, &size.second, &border,
                     &depth);
    }
    XFree(hints);
    return size;
}

// The colour (0xRRGGBB, for a 24-bit TrueColor screen) and the mask bit of the icon pixmap in
// `window`'s WM_HINTS at each of `points`; empty while it has none.
struct IconPixel {
    unsigned long rgb = 0;
    bool opaque = false;
};

inline std::vector<IconPixel> iconPixmapPixels(Display* display, Window window,
                                               const std::vector<std::pair<int, int>>& points) {
    std::vector<IconPixel> found;
    XWMHints* hints = XGetWMHints(display, window);
    if (hints == nullptr) {
        return found;
    }
    if ((hints->flags & IconPixmapHint) && (hints->flags & IconMaskHint)) {
        for (auto [x, y] : points) {
            XImage* colour = XGetImage(display, hints->icon_pixmap, x, y, 1, 1, AllPlanes, ZPixmap);
            XImage* mask = XGetImage(display, hints->icon_mask, x, y, 1, 1, 1, XYPixmap);
            if (colour != nullptr && mask != nullptr) {
                found.push_back({XGetPixel(colour, 0, 0) & 0xffffffUL, XGetPixel(mask, 0, 0) != 0});
            }
            if (colour != nullptr) {
                XDestroyImage(colour);
            }
            if (mask != nullptr) {
                XDestroyImage(mask);
            }
        }
    }
    XFree(hints);
    return found;
}

}  // namespace kl::host::testing
