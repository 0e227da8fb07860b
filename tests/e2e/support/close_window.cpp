// Asks the window of a process to close, as a window manager does when its close button is
// pressed: a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW, sent to the process's
// visible top-level window. (Destroying the X window instead, as `xdotool windowclose` does,
// is not a close request: the program is never asked.)
//
//   kl_close_window PID              sends the request at once
//   kl_close_window --when-told PID  finds the window, prints "ready", and sends the request
//                                    when a line arrives on standard input (so that a test
//                                    can close the window without waiting for a process start)
//
// Exits with 0 once the request is sent, 1 when the process shows no window, 2 on a usage or
// display error.

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
// clang-format on

namespace {

std::optional<long> processOf(Display* display, Window window) {
    Atom property = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::optional<long> pid;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr && format == 32 && count == 1) {
        pid = *reinterpret_cast<long*>(data);
    }
    if (data != nullptr) {
        XFree(data);
    }
    return pid;
}

// The process's mapped top-level window (GTK also keeps a hidden client-leader window).
std::optional<Window> visibleWindowOf(Display* display, long pid) {
    Window root = DefaultRootWindow(display);
    Window rootReturn = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::optional<Window> found;
    if (XQueryTree(display, root, &rootReturn, &parent, &children, &count) != 0) {
        for (unsigned int i = 0; i < count && !found; ++i) {
            XWindowAttributes attributes{};
            if (processOf(display, children[i]) == pid &&
                XGetWindowAttributes(display, children[i], &attributes) != 0 &&
                attributes.map_state == IsViewable) {
                found = children[i];
            }
        }
        XFree(children);
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    const bool whenTold = argc == 3 && std::string(argv[1]) == "--when-told";
    if (argc != 2 && !whenTold) {
        std::cerr << "usage: kl_close_window [--when-told] PID\n";
        return 2;
    }
    const char* pidText = argv[argc - 1];
    char* end = nullptr;
    long pid = std::strtol(pidText, &end, 10);
    if (end == pidText || *end != '\0' || pid <= 0) {
        std::cerr << "kl_close_window: not a process id: " << pidText << "\n";
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::cerr << "kl_close_window: no display\n";
        return 2;
    }
    std::optional<Window> window = visibleWindowOf(display, pid);
    if (!window) {
        XCloseDisplay(display);
        std::cerr << "kl_close_window: process " << pid << " shows no window\n";
        return 1;
    }
    if (whenTold) {
        std::cout << "ready" << std::endl;
        std::string line;
        if (!std::getline(std::cin, line)) {
            XCloseDisplay(display);
            return 2;
        }
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = *window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, *window, False, NoEventMask, &event);
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
}
