#pragma once

// Timestamps of the start's steps on the standard error stream, for finding what holds up the
// first frame. Off unless the environment variable KITELANE_TRACE_START is set (to anything):
// a normal start writes nothing. Each line reads
//   kitelane-start <milliseconds since the process was started> <step>
// and the clock is the one the kernel counts the process's start time on, so the first line
// also shows how long loading the program took before main().

#include <string_view>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace kl::host {

inline constexpr char kStartTraceVariable[] = "KITELANE_TRACE_START";

bool startTraceEnabled();
void traceStartStep(std::string_view step);

// Traces the window's and the web view's milestones: the window mapped and first drawn, the
// load's stages, and each resource the page requests with the moment it finished.
void traceWindowMilestones(GtkWindow* window, WebKitWebView* view);

}  // namespace kl::host
