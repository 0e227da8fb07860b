// The kitelane-hub executable itself, started as a process on the test display and looked at
// through the X server: its window, the shell replacing the boot screen (from a screenshot), its
// icon lines and its exits.

#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/json.h"
#include "test_support.h"
#include "tests/support/devserver_process.h"

// Xlib defines macros such as Status and None, so it comes after every header of ours.
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "tests/host/x11_icon.h"
// clang-format on

extern char** environ;

namespace kl::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readBytes;
using testing::TempFolder;
using testing::writeBytes;
using Clock = std::chrono::steady_clock;

// kitelane-hub running in its own folders, its standard error stream going to a file.
class RunningHub {
public:
    explicit RunningHub(const fs::path& home, std::map<std::string, std::string> changes = {},
                        std::vector<std::string> options = {},
                        std::string program = KL_HUB_EXECUTABLE) {
        m_stderr = home / "stderr.txt";
        changes.emplace("XDG_DATA_HOME", (home / "data").string());
        changes.emplace("XDG_STATE_HOME", (home / "state").string());
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string item = *entry;
            std::string name = item.substr(0, item.find('='));
            if (changes.count(name) == 0) {
                env.push_back(item);
            }
        }
        for (const auto& [name, value] : changes) {
            if (value != "\x01unset") {
                env.push_back(name + "=" + value);
            }
        }
        std::vector<char*> envp;
        for (std::string& item : env) {
            envp.push_back(item.data());
        }
        envp.push_back(nullptr);
        std::vector<char*> argv{program.data()};
        for (std::string& option : options) {
            argv.push_back(option.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Nothing of the test's own streams is handed on: a hub left running by a failed
        // test must not keep the test runner waiting for the end of its output.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, m_stderr.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int error =
            posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            m_pid = -1;
        }
    }

    ~RunningHub() {
        if (m_pid > 0 && !m_exit) {
            ::kill(m_pid, SIGTERM);
            waitForExit(10s);
        }
    }

    pid_t pid() const { return m_pid; }
    std::string errors() const { return readBytes(m_stderr); }

    // The exit code once the process has ended, or nullopt when it still runs after
    // `timeout` (it is then left running).
    std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
        if (m_exit) {
            return m_exit;
        }
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
        if (pidfd >= 0) {
            pollfd waiting{pidfd, POLLIN, 0};
            ::poll(&waiting, 1, static_cast<int>(timeout.count()));
            ::close(pidfd);
        }
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return m_exit;
    }

private:
    pid_t m_pid = -1;
    fs::path m_stderr;
    std::optional<int> m_exit;
};

struct Rgb {
    int r, g, b;
    bool near(Rgb o, int tolerance = 6) const {
        return std::abs(r - o.r) <= tolerance && std::abs(g - o.g) <= tolerance &&
               std::abs(b - o.b) <= tolerance;
    }
};

struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<Rgb> pixels;
    Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }

    void save(const fs::path& file) const {
        std::vector<guchar> bytes;
        for (const Rgb& p : pixels) {
            bytes.insert(bytes.end(), {static_cast<guchar>(p.r), static_cast<guchar>(p.g),
                                       static_cast<guchar>(p.b)});
        }
        GdkPixbuf* image = gdk_pixbuf_new_from_data(bytes.data(), GDK_COLORSPACE_RGB, FALSE, 8,
                                                    width, height, width * 3, nullptr, nullptr);
        gdk_pixbuf_save(image, file.c_str(), "png", nullptr, nullptr);
        g_object_unref(image);
    }
};

// The test's own connection to the X server.
class XServer {
public:
    XServer() : m_display(XOpenDisplay(nullptr)) {
        // Windows of other clients may go away between listing them and asking about them;
        // such requests simply find nothing.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~XServer() {
        if (m_display) {
            XCloseDisplay(m_display);
        }
    }
    bool connected() const { return m_display != nullptr; }

    // Waits for a mapped top-level window of process `pid`, watching the root window for
    // windows being mapped.
    std::optional<Window> waitForWindow(pid_t pid, std::chrono::milliseconds timeout = 20s) {
        Window root = DefaultRootWindow(m_display);
        XSelectInput(m_display, root, SubstructureNotifyMask);
        auto deadline = Clock::now() + timeout;
        while (true) {
            if (auto found = findWindow(pid)) {
                return found;
            }
            if (!waitForEvents(deadline)) {
                return std::nullopt;
            }
        }
    }

    std::optional<long> cardinal(Window window, const char* property) {
        auto values = cardinals(window, property);
        return values.empty() ? std::nullopt : std::optional<long>(values.front());
    }

    std::vector<long> cardinals(Window window, const char* property) {
        Atom atom = XInternAtom(m_display, property, False);
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        std::vector<long> values;
        if (XGetWindowProperty(m_display, window, atom, 0, 1 << 24, False, XA_CARDINAL, &type,
                               &format, &count, &after, &data) == Success &&
            data != nullptr) {
            if (format == 32) {
                auto* longs = reinterpret_cast<long*>(data);
                values.assign(longs, longs + count);
            }
            XFree(data);
        }
        return values;
    }

    std::string utf8Property(Window window, const char* property) {
        Atom atom = XInternAtom(m_display, property, False);
        Atom utf8 = XInternAtom(m_display, "UTF8_STRING", False);
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        std::string text;
        if (XGetWindowProperty(m_display, window, atom, 0, 1024, False, utf8, &type, &format,
                               &count, &after, &data) == Success &&
            data != nullptr) {
            text.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
        return text;
    }

    XWindowAttributes attributes(Window window) {
        XWindowAttributes attrs{};
        XGetWindowAttributes(m_display, window, &attrs);
        return attrs;
    }

    std::optional<XSizeHints> sizeHints(Window window) {
        XSizeHints hints{};
        long supplied = 0;
        if (!XGetWMNormalHints(m_display, window, &hints, &supplied)) {
            return std::nullopt;
        }
        return hints;
    }

    // The width and height of the icon the window shows. Without a window manager that
    // announces support for _NET_WM_ICON, GTK hands the icon over as the pixmap of the
    // window's WM_HINTS.
    std::pair<unsigned, unsigned> iconPixmapSize(Window window) {
        return testing::iconPixmapSize(m_display, window);
    }

    Screenshot screenshot(Window window) {
        XWindowAttributes attrs = attributes(window);
        Screenshot shot;
        XImage* image = XGetImage(m_display, window, 0, 0, static_cast<unsigned>(attrs.width),
                                  static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
        if (image == nullptr) {
            return shot;
        }
        shot.width = attrs.width;
        shot.height = attrs.height;
        shot.pixels.reserve(static_cast<std::size_t>(attrs.width * attrs.height));
        for (int y = 0; y < attrs.height; ++y) {
            for (int x = 0; x < attrs.width; ++x) {
                unsigned long p = XGetPixel(image, x, y);
                shot.pixels.push_back({static_cast<int>((p & image->red_mask) >> 16),
                                       static_cast<int>((p & image->green_mask) >> 8),
                                       static_cast<int>(p & image->blue_mask)});
            }
        }
        XDestroyImage(image);
        return shot;
    }

    // Asks the window to close, as a window manager does when its close button is pressed.
    void requestClose(Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(m_display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] =
            static_cast<long>(XInternAtom(m_display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(m_display, window, False, NoEventMask, &event);
        XFlush(m_display);
    }

private:
    std::optional<Window> findWindow(pid_t pid) {
        Window root = DefaultRootWindow(m_display);
        Window rootReturn, parent;
        Window* children = nullptr;
        unsigned int count = 0;
        std::optional<Window> found;
        if (XQueryTree(m_display, root, &rootReturn, &parent, &children, &count)) {
            for (unsigned int i = 0; i < count && !found; ++i) {
                if (cardinal(children[i], "_NET_WM_PID") == pid &&
                    attributes(children[i]).map_state == IsViewable) {
                    found = children[i];
                }
            }
            XFree(children);
        }
        return found;
    }

    // Waits for any X event (or the deadline) and drops what arrived.
    bool waitForEvents(Clock::time_point deadline) {
        XFlush(m_display);
        if (XPending(m_display) == 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd waiting{ConnectionNumber(m_display), POLLIN, 0};
            ::poll(&waiting, 1, static_cast<int>(left.count()));
        }
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
        }
        return Clock::now() < deadline;
    }

    Display* m_display;
};

// What a screenshot shows of the shell's frame once its first frame has replaced the boot
// screen (whose background is one colour, #f4f7fb, from edge to edge): the dock's paler
// column on the left, the white top strip above the workspace, and the page background in
// the empty workspace of the home view.
struct ShellFrameSeen {
    bool dock = false;
    bool topStrip = false;
    bool workspace = false;
};

ShellFrameSeen inspectShellFrame(const Screenshot& shot) {
    const Rgb dock{248, 251, 255}, page{244, 247, 251};
    ShellFrameSeen seen;
    seen.dock = shot.at(10, shot.height - 20).near(dock, 1);
    Rgb strip = shot.at(shot.width - 300, 6);
    seen.topStrip = strip.r >= 252 && strip.g >= 252 && strip.b >= 252;
    // Inside the workspace panel's padding, which no view ever covers.
    seen.workspace = shot.at(shot.width - 12, shot.height - 12).near(page, 1);
    return seen;
}

class HubProcess : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(x.connected()) << "these tests need a display"; }
    TempFolder home;
    XServer x;
};

TEST_F(HubProcess, OpensItsWindowShowsTheShellAndExitsCleanlyWhenClosed) {
    RunningHub hub(home.path());
    ASSERT_GT(hub.pid(), 0);
    auto window = x.waitForWindow(hub.pid());
    ASSERT_TRUE(window.has_value()) << "no window appeared; stderr: " << hub.errors();

    EXPECT_EQ(x.utf8Property(*window, "_NET_WM_NAME"), "Kitelane");
    XWindowAttributes attrs = x.attributes(*window);
    EXPECT_EQ(attrs.width, 1120);
    EXPECT_EQ(attrs.height, 720);
    auto hints = x.sizeHints(*window);
    ASSERT_TRUE(hints.has_value());
    EXPECT_TRUE(hints->flags & PMinSize);
    EXPECT_EQ(hints->min_width, 760);
    EXPECT_EQ(hints->min_height, 520);
    EXPECT_FALSE(hints->flags & PMaxSize) << "no maximum size";
    EXPECT_FALSE(hints->flags & (USPosition | PPosition)) << "the position is left to the system";

    // The page draws shortly after the window maps, the boot screen first; look until the
    // shell's first frame has replaced it.
    ShellFrameSeen seen;
    Screenshot shot;
    auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        shot = x.screenshot(*window);
        ASSERT_EQ(shot.width, 1120);
        seen = inspectShellFrame(shot);
        if (seen.dock && seen.topStrip && seen.workspace) {
            break;
        }
    }
    shot.save(fs::path(KL_TEST_ARTIFACT_DIR) / "host-first-frame.png");
    EXPECT_TRUE(seen.dock) << "the dock's column";
    EXPECT_TRUE(seen.topStrip) << "the top strip";
    EXPECT_TRUE(seen.workspace) << "the workspace";

    // The window icon step gives the window the large logo once the interface has shown.
    const std::pair<unsigned, unsigned> large{1024, 1024};
    deadline = Clock::now() + 20s;
    while (x.iconPixmapSize(*window) != large && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(x.iconPixmapSize(*window), large);
    EXPECT_EQ(hub.errors(), "");

    x.requestClose(*window);
    EXPECT_EQ(hub.waitForExit(20s), 0);
}

// The interface's state goes through the real host commands: the document left by a run that
// was closed during a download is read, mended and written back, and the window closes
// cleanly after that.
TEST_F(HubProcess, LoadsItsStateThroughTheHostCommandsAndWritesItBack) {
    fs::path dataFolder = home.path() / "data" / "com.kitelane.hub";
    fs::create_directories(dataFolder);
    fs::path file = dataFolder / "local-state.json";
    const std::string stored =
        R"({"authorization":{"apiMode":"remote","auth":{"deviceId":"KL-WIN-00000000000000AB",)"
        R"("status":"expired"}},"runtime":{"downloadTasks":[{"id":"task-1","toolId":"ocr",)"
        R"("status":"downloading","progressPercent":40}],"lifecycleStates":[{"toolId":"ocr",)"
        R"("status":"downloading","latestVersion":"2.0","installedVersion":"1.0"}]},)"
        R"("settings":{"locale":"en-US","themeMode":"system","remoteAuthorizationAccessToken":)"
        R"("old-token"},"updatedAt":"2020-01-01T00:00:00.000Z","version":1})";
    writeBytes(file, stored);

    // The launch sync goes to a port that refuses it, so that a demo service running on the
    // built-in address cannot change the document.
    int refused = test::refusedLoopbackPort();
    ASSERT_NE(refused, 0);
    RunningHub hub(
        home.path(), {},
        {"--automation", "--catalogue-url",
         "http://127.0.0.1:" + std::to_string(refused) + "/kitelane/tools/stable/manifests.json"});
    auto window = x.waitForWindow(hub.pid());
    ASSERT_TRUE(window.has_value()) << "no window appeared; stderr: " << hub.errors();
    // The first save follows the load at once; wait for it before closing.
    auto deadline = Clock::now() + 20s;
    while (readBytes(file) == stored && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    x.requestClose(*window);
    EXPECT_EQ(hub.waitForExit(20s), 0);

    Result<Json, std::string> written = parseJson(readBytes(file));
    ASSERT_TRUE(written) << readBytes(file);
    const Json& document = *written;
    EXPECT_EQ(document["version"], 1);
    EXPECT_NE(document["updatedAt"], "2020-01-01T00:00:00.000Z");
    EXPECT_EQ(document["settings"]["locale"], "en-US");
    EXPECT_EQ(document["settings"]["themeMode"], "system");
    EXPECT_EQ(document["settings"]["remoteAuthorizationAccessToken"], "");
    EXPECT_EQ(document["authorization"]["auth"]["deviceId"], "KL-WIN-00000000000000AB");
    EXPECT_EQ(document["authorization"]["auth"]["status"], "expired");
    // The download did not survive the restart; the tool can be installed again.
    const Json& runtime = document.at("runtime");
    ASSERT_EQ(runtime.at("downloadTasks").size(), 1u) << runtime;
    EXPECT_EQ(runtime["downloadTasks"][0].at("status"), "failed");
    EXPECT_EQ(runtime["downloadTasks"][0].at("errorMessage").at("en-US"),
              "The download was interrupted because the Hub was closed. Please try again.");
    ASSERT_EQ(runtime.at("lifecycleStates").size(), 1u) << runtime;
    EXPECT_EQ(runtime["lifecycleStates"][0].at("status"), "installed");
    // The interface's own store keeps the locale and the device id.
    fs::path keyValues = home.path() / "state" / "com.kitelane.hub" / "key-value";
    EXPECT_EQ(readBytes(keyValues / "kitelane.locale"), "en-US");
    EXPECT_EQ(readBytes(keyValues / "kitelane.deviceId.v1"), "KL-WIN-00000000000000AB");
    EXPECT_EQ(hub.errors(), "");
}

TEST_F(HubProcess, ACorruptWindowIconIsOneLineAndTheWindowStillOpens) {
    writeBytes(home.path() / "corrupt.png", std::string("\x89PNG\r\n\x1a\nbroken", 14));
    RunningHub hub(home.path(),
                   {{"KITELANE_TEST_WINDOW_ICON", (home.path() / "corrupt.png").string()}});
    auto window = x.waitForWindow(hub.pid());
    ASSERT_TRUE(window.has_value()) << hub.errors();
    // The icon is read once the interface has shown.
    auto deadline = Clock::now() + 20s;
    while (hub.errors().find('\n') == std::string::npos && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    std::string errors = hub.errors();
    const std::string prefix = "读取 Kitelane Hub 窗口图标失败：";
    EXPECT_EQ(errors.rfind(prefix, 0), 0u) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_EQ(x.iconPixmapSize(*window), (std::pair<unsigned, unsigned>{16, 16}))
        << "the window keeps its small application icon";

    x.requestClose(*window);
    EXPECT_EQ(hub.waitForExit(20s), 0);
}

TEST_F(HubProcess, WithoutAWindowSystemItEndsWithCode101) {
    RunningHub hub(home.path(), {{"DISPLAY", "\x01unset"}, {"WAYLAND_DISPLAY", "\x01unset"}});
    EXPECT_EQ(hub.waitForExit(20s), 101);
    std::string errors = hub.errors();
    EXPECT_EQ(errors.rfind("运行 Kitelane Hub 失败：", 0), 0u) << errors;
    EXPECT_GT(errors.size(), std::string("运行 Kitelane Hub 失败：").size() + 1);
}

TEST_F(HubProcess, WithoutItsPageBridgeItEndsWithCode101) {
    // The executable alone, without the web-extensions folder that ships beside it.
    const fs::path program = home.path() / "bin" / "kitelane-hub";
    fs::create_directories(program.parent_path());
    fs::copy_file(KL_HUB_EXECUTABLE, program);
    RunningHub hub(home.path(), {}, {}, program.string());
    EXPECT_EQ(hub.waitForExit(20s), 101);
    std::string errors = hub.errors();
    EXPECT_EQ(errors.rfind("运行 Kitelane Hub 失败：", 0), 0u) << errors;
    EXPECT_NE(errors.find("libkitelane-page-bridge.so"), std::string::npos) << errors;
}

}  // namespace
}  // namespace kl::host
