#pragma once

#include <optional>
#include <string>

#include <glib.h>
#include <webkit2/webkit2.h>

namespace kl::host {

// Gives the view the painting the hub's pages need: the web process paints the page into
// shared memory that the window draws, without compositing layers drawn with OpenGL. The pages
// are plain documents with short colour fades; layers buy them nothing and cost much where the
// OpenGL driver is software (a virtual machine, a remote desktop): a first start compiled the
// driver's shaders for seconds, each frame took more processor time, and the driver's memory
// made the web process about 100 MiB larger. bench/floor_window paints the same way, so the
// start benchmark compares like with like.
inline void useDirectPainting(WebKitWebView* view) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

// Keeps the OpenGL driver out of the window's own process, which draws the page's frames with
// cairo (above) and never uses it. WebKit still opens an OpenGL (EGL) display there when the
// first view is made, and that loads the system's driver: Mesa's where drawing is in software,
// and with it LLVM, over 100 MiB of libraries to map and relocate. It took about 70 ms of
// every start, on the window's thread, before the page was even asked for. The web process
// does need the driver (it will not start without one), and so may the programs the hub opens.
//
// libglvnd, which picks the driver, is shown a driver folder that cannot exist (/dev/null is
// no folder) from before the toolkit starts until the view has been made; WebKit then finds no
// display and draws as it would anyway. The variable is put back before the view's first load
// starts the web process. The user's own __EGL_VENDOR_LIBRARY_FILENAMES, where set, outranks
// the folder list, and the driver is then loaded as before.
class OpenGlKeptFromWindowProcess {
public:
    static constexpr char kVariable[] = "__EGL_VENDOR_LIBRARY_DIRS";
    static constexpr char kNoDriverFolder[] = "/dev/null";

    // Before the toolkit starts: no other thread reads the environment yet.
    OpenGlKeptFromWindowProcess() {
        if (const char* value = g_getenv(kVariable)) {
            m_saved = value;
        }
        g_setenv(kVariable, kNoDriverFolder, TRUE);
    }
    ~OpenGlKeptFromWindowProcess() { restore(); }
    OpenGlKeptFromWindowProcess(const OpenGlKeptFromWindowProcess&) = delete;
    OpenGlKeptFromWindowProcess& operator=(const OpenGlKeptFromWindowProcess&) = delete;

    // Once the view exists and before it loads a page. The toolkit's threads run by then; the
    // change is safe beside their reads of the environment: a value the user had set is put
    // back in its place (one pointer replaced), and a variable that was not set is still the
    // environment's last (the toolkit and WebKit add none at their start), so taking it out
    // moves no other.
    void restore() {
        if (!m_hidden) {
            return;
        }
        m_hidden = false;
        if (m_saved) {
            g_setenv(kVariable, m_saved->c_str(), TRUE);
        } else {
            g_unsetenv(kVariable);
        }
    }

private:
    std::optional<std::string> m_saved;
    bool m_hidden = true;
};

}  // namespace kl::host
