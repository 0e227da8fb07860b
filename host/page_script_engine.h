#pragma once

#include <glib.h>

namespace kl::host {

// Runs the page's scripts in the script engine's interpreter, without its just-in-time
// compilers. The hub's page script only applies the patches the hub sends and reports input;
// it has no long-running loops for compiled code to speed up. Interpreted, the keystroke and
// the start take as long as compiled (bench/run), and the web process keeps about 3 MiB less
// (no compiled code, no compiler threads, no memory that is both written and run).
//
// The engine reads the setting from the environment when the web process starts, so this
// must run before the window's web view is made, and before this process starts any thread
// (setting a variable is not safe while another thread may read the environment). A value
// the user set is kept.
inline void runPageScriptsInterpreted() {
    g_setenv("JSC_useJIT", "false", FALSE);
}

}  // namespace kl::host
