#pragma once

// Reading a window's icon as the window manager sees it, for the window tests. Include it
// after every other header: Xlib defines macros such as Status and None.

#include <utility>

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

}  // namespace kl::host::testing
