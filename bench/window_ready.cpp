// Measures from outside how fast a program's window is ready: starts the program, finds its
// top-level window on the X server (by the _NET_WM_PID that GTK sets) and reads the window's
// pixels every 10 ms (a hash of every 4th pixel of every 2nd row).
//
//   window_ready [--settle MS] [--timeout MS] [--pss-at MS [--pss-still MS]] [--changes 1]
//                -- PROGRAM ARGS…
//
// Prints one line, times in milliseconds from just before exec:
//   mapped=…  first_paint=…  settled=…  [pss_kib=…  processes=…  pss_at=…]
// - mapped: the window is first seen viewable;
// - first_paint: the first sample that is not one plain colour (an empty window, or a web
//   view that has drawn nothing yet, is one colour);
// - settled: the last change of the pixels before they stay still for --settle ms (1500 by
//   default). A boot animation keeps changing, so this is the first frame of the settled
//   screen.
// - pss_kib: with --pss-at, the sum of Pss (/proc/PID/smaps_rollup) over the program and all
//   its descendant processes (threads are not counted again), taken that many ms after exec;
//   with --pss-still, not before the window has drawn content and stayed still that long, so
//   that on a loaded machine the sample is not of a program still starting (pss_at: when it
//   was taken).
// With --changes 1, every sample that differs from the one before is listed on stderr (its
// time, and whether it is one plain colour), to see what the window went through.
// Then the window is asked to close (WM_DELETE_WINDOW, as a close button does); the program
// gets 10 s to leave before it is killed. Exit status 0 when every figure was measured.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <dirent.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int ignoreXErrors(Display*, XErrorEvent*) {
    return 0;
}

std::vector<pid_t> processTree(pid_t root);

std::optional<unsigned long> windowPid(Display* display, Window window) {
    static Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) != Success ||
        data == nullptr) {
        return std::nullopt;
    }
    std::optional<unsigned long> pid;
    if (format == 32 && count == 1) {
        pid = *reinterpret_cast<unsigned long*>(data);
    }
    XFree(data);
    return pid;
}

// The viewable top-level window of one of `pids` (GTK also creates a hidden client-leader
// window).
std::optional<Window> findWindow(Display* display, const std::vector<pid_t>& pids) {
    Window root = DefaultRootWindow(display);
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) {
        return std::nullopt;
    }
    std::optional<Window> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) ||
            attributes.map_state != IsViewable || attributes.width < 50) {
            continue;
        }
        std::optional<unsigned long> owner = windowPid(display, children[i]);
        if (owner &&
            std::find(pids.begin(), pids.end(), static_cast<pid_t>(*owner)) != pids.end()) {
            found = children[i];
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

struct Sample {
    std::uint64_t hash = 0;
    bool plain = true;
};

class Grabber {
public:
    Grabber(Display* display, Window window) : m_display(display), m_window(window) {
        XWindowAttributes attributes;
        XGetWindowAttributes(display, window, &attributes);
        m_width = attributes.width;
        m_height = attributes.height;
        if (XShmQueryExtension(display)) {
            m_image = XShmCreateImage(
                display, attributes.visual, static_cast<unsigned>(attributes.depth), ZPixmap,
                nullptr, &m_shm, static_cast<unsigned>(m_width), static_cast<unsigned>(m_height));
            if (m_image != nullptr) {
                m_shm.shmid = shmget(IPC_PRIVATE,
                                     static_cast<std::size_t>(m_image->bytes_per_line) *
                                         static_cast<std::size_t>(m_image->height),
                                     IPC_CREAT | 0600);
                m_shm.shmaddr = m_image->data = static_cast<char*>(shmat(m_shm.shmid, nullptr, 0));
                m_shm.readOnly = False;
                m_useShm = XShmAttach(display, &m_shm) != 0;
                XSync(display, False);
                shmctl(m_shm.shmid, IPC_RMID, nullptr);
            }
        }
    }

    ~Grabber() {
        if (m_image != nullptr) {
            if (m_useShm) {
                XShmDetach(m_display, &m_shm);
            }
            shmdt(m_shm.shmaddr);
            m_image->data = nullptr;
            XDestroyImage(m_image);
        }
    }

    std::optional<Sample> sample() {
        XImage* image = nullptr;
        bool owned = false;
        if (m_useShm) {
            if (!XShmGetImage(m_display, m_window, m_image, 0, 0, AllPlanes)) {
                return std::nullopt;
            }
            image = m_image;
        } else {
            image = XGetImage(m_display, m_window, 0, 0, static_cast<unsigned>(m_width),
                              static_cast<unsigned>(m_height), AllPlanes, ZPixmap);
            if (image == nullptr) {
                return std::nullopt;
            }
            owned = true;
        }
        Sample out;
        std::uint64_t hash = 1469598103934665603ull;
        bool first = true;
        unsigned long firstPixel = 0;
        for (int y = 0; y < image->height; y += 2) {
            for (int x = 0; x < image->width; x += 4) {
                unsigned long pixel = XGetPixel(image, x, y) & 0xffffff;
                hash = (hash ^ pixel) * 1099511628211ull;
                if (first) {
                    firstPixel = pixel;
                    first = false;
                } else if (pixel != firstPixel) {
                    out.plain = false;
                }
            }
        }
        out.hash = hash;
        if (owned) {
            XDestroyImage(image);
        }
        return out;
    }

private:
    Display* m_display;
    Window m_window;
    int m_width = 0;
    int m_height = 0;
    XImage* m_image = nullptr;
    XShmSegmentInfo m_shm{};
    bool m_useShm = false;
};

// Every process below `root` (and itself), from /proc.
std::vector<pid_t> processTree(pid_t root) {
    std::map<pid_t, pid_t> parentOf;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            char* end = nullptr;
            long pid = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0') {
                continue;
            }
            std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
            std::string text;
            std::getline(stat, text);
            // The command name may hold spaces and parentheses: read after the last ')'.
            std::size_t close = text.rfind(')');
            if (close == std::string::npos) {
                continue;
            }
            std::istringstream rest(text.substr(close + 1));
            std::string state;
            long parent = 0;
            rest >> state >> parent;
            parentOf[static_cast<pid_t>(pid)] = static_cast<pid_t>(parent);
        }
        closedir(proc);
    }
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [pid, parent] : parentOf) {
            if (parent == tree[i]) {
                tree.push_back(pid);
            }
        }
    }
    return tree;
}

long pssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Pss:", 0) == 0) {
            return std::stol(line.substr(4));
        }
    }
    return 0;
}

void askToClose(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

bool waitForExit(pid_t pid, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || done < 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int usage() {
    std::fprintf(stderr,
                 "usage: window_ready [--settle MS] [--timeout MS] [--pss-at MS [--pss-still MS]] "
                 "[--changes 1] -- PROGRAM ARGS...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    double settleMs = 1500;
    double timeoutMs = 30000;
    std::optional<double> pssAt;
    double pssStill = 0;
    bool listChanges = false;
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) {
            return usage();
        }
        double value = std::atof(argv[++i]);
        if (arg == "--settle") {
            settleMs = value;
        } else if (arg == "--timeout") {
            timeoutMs = value;
        } else if (arg == "--pss-at") {
            pssAt = value;
        } else if (arg == "--pss-still") {
            pssStill = value;
        } else if (arg == "--changes") {
            listChanges = value != 0;
        } else {
            return usage();
        }
    }
    if (i >= argc) {
        return usage();
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "window_ready: no X display\n");
        return 1;
    }
    XSetErrorHandler(ignoreXErrors);

    const Clock::time_point start = Clock::now();
    pid_t child = fork();
    if (child == 0) {
        execvp(argv[i], argv + i);
        std::perror("window_ready: exec");
        _exit(127);
    }

    std::optional<Window> window;
    std::optional<Grabber> grabber;
    std::optional<double> mapped;
    std::optional<double> firstPaint;
    std::optional<double> lastChange;
    std::optional<std::uint64_t> lastHash;
    long pss = -1;
    double pssTaken = 0;
    std::size_t processes = 0;
    bool exited = false;
    while (true) {
        double now = msSince(start);
        bool stillEnough = pssStill <= 0 || (lastChange && now - *lastChange >= pssStill);
        if (pssAt && pss < 0 && now >= *pssAt && stillEnough) {
            pss = 0;
            pssTaken = now;
            std::vector<pid_t> tree = processTree(child);
            processes = tree.size();
            for (pid_t pid : tree) {
                pss += pssKiB(pid);
            }
        }
        bool pssDone = !pssAt || pss >= 0;
        if (lastChange && now - *lastChange >= settleMs && pssDone) {
            break;
        }
        if (now > timeoutMs) {
            break;
        }
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            exited = true;
            break;
        }
        if (!window) {
            // The program may be a wrapper (strace, say) that starts the one with the window.
            window = findWindow(display, processTree(child));
            if (window) {
                mapped = msSince(start);
                grabber.emplace(display, *window);
            }
        }
        if (grabber) {
            double taken = msSince(start);
            if (std::optional<Sample> s = grabber->sample()) {
                if (!firstPaint && !s->plain) {
                    firstPaint = taken;
                }
                if (!lastHash || *lastHash != s->hash) {
                    lastHash = s->hash;
                    if (listChanges) {
                        std::fprintf(stderr, "window_ready: %.1f ms %s\n", taken,
                                     s->plain ? "plain" : "content");
                    }
                    // The empty window before any content counts as no change.
                    if (firstPaint) {
                        lastChange = taken;
                    }
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    auto show = [](const std::optional<double>& value) {
        return value ? std::to_string(*value) : std::string("none");
    };
    std::printf("mapped=%s first_paint=%s settled=%s", show(mapped).c_str(),
                show(firstPaint).c_str(), show(lastChange).c_str());
    if (pssAt) {
        std::printf(" pss_kib=%ld processes=%zu pss_at=%.0f", pss, processes, pssTaken);
    }
    std::printf("\n");
    std::fflush(stdout);

    grabber.reset();
    if (!exited) {
        if (window) {
            askToClose(display, *window);
        }
        if (!waitForExit(child, std::chrono::seconds(10))) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }
    XCloseDisplay(display);
    return mapped && firstPaint && lastChange && (!pssAt || pss > 0) && !exited ? 0 : 1;
}
