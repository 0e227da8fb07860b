/*
 * Prints timestamped lines on standard error while the program starts. The first use of the shared
 * trace state reads the environment variable and fixes the zero point; it stays the same for the
 * rest of the process, and each printed time is the current clock reading minus it. Signal
 * handlers on the window, the web view and its resources turn events into steps and pass them to
 * one print function. A finished load also starts a timer that asks the page for its own timings,
 * and the answer is printed when it arrives.
 */
#include "host/start_trace.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

namespace kl::host {

namespace {

// The process's start on CLOCK_BOOTTIME, in milliseconds: /proc/self/stat counts it in clock
// ticks since boot (field 22).
double processStartMs() {
    std::ifstream in("/proc/self/stat");
    std::string text;
    std::getline(in, text);
    // The command name in parentheses may itself hold spaces and closing parentheses, so only the
    // last one surely ends field 2.
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    // Fields after the command name start with the state (field 3).
    const char* p = text.c_str() + close + 2;
    // Each pass skips one field and the space after it; the 19 passes for fields 3 to 21 leave p
    // at the start of field 22.
    for (int field = 3; field < 22 && *p != '\0'; ++field) {
        while (*p != '\0' && *p != ' ') {
            ++p;
        }
        while (*p == ' ') {
            ++p;
        }
    }
    // At 100 ticks a second, 123456 ticks become 1234560 ms, so the start time is known only to 10
    // ms.
    long ticksPerSecond = sysconf(_SC_CLK_TCK);
    return ticksPerSecond > 0
               ? std::strtod(p, nullptr) * 1000.0 / static_cast<double>(ticksPerSecond)
               : -1;
}

// CLOCK_BOOTTIME also counts time spent suspended, as the kernel's start time does, so the two can
// be subtracted. 12 s and 345600000 ns give 12345.6.
double nowMs() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// startMs has a meaning only while enabled is true; otherwise it stays 0.
struct TraceState {
    bool enabled = false;
    double startMs = 0;
};

const TraceState& traceState() {
    // A local static is initialised once, even with several threads calling, so changing the
    // variable later has no effect.
    static const TraceState state = [] {
        TraceState s;
        // Only the presence of the variable counts: an empty value turns the trace on too.
        s.enabled = std::getenv(kStartTraceVariable) != nullptr;
        if (s.enabled) {
            s.startMs = processStartMs();
            if (s.startMs < 0) {
                // Without a readable start time the clock begins at this first call, and the time
                // spent before it is missing from the figures.
                s.startMs = nowMs();
            }
        }
        return s;
    }();
    return state;
}

const char* loadEventName(WebKitLoadEvent event) {
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            return "load started";
        case WEBKIT_LOAD_REDIRECTED:
            return "load redirected";
        case WEBKIT_LOAD_COMMITTED:
            return "load committed";
        case WEBKIT_LOAD_FINISHED:
            return "load finished";
    }
    // Reached only by a value outside the four cases above.
    return "load event";
}

// The page's own timings (navigation, paints, marks), read once the start has settled and
// printed on the trace's clock: an entry at page time t happened (now - t) before the answer.
constexpr char kPageTimings[] = R"JS((() => {
  const out = { now: performance.now(), entries: [] };
  for (const e of performance.getEntriesByType('navigation')) {
    for (const k of ['responseEnd', 'domInteractive', 'domContentLoadedEventEnd', 'loadEventEnd']) {
      out.entries.push([k, e[k]]);
    }
  }
  for (const e of performance.getEntriesByType('paint')) out.entries.push([e.name, e.startTime]);
  for (const e of performance.getEntriesByType('resource')) out.entries.push(['resource ' + e.name, e.responseEnd]);
  return JSON.stringify(out);
})())JS";

void printPageTimings(GObject* view, GAsyncResult* result, gpointer) {
    // Taken before the result is unpacked, so that the conversion below does not shift the page's
    // "now" on the trace's clock.
    double answered = nowMs();
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value == nullptr) {
        traceStartStep(std::string("page timings unavailable: ") +
                       (error != nullptr ? error->message : "?"));
        g_clear_error(&error);
        return;
    }
    // The string is a new allocation and the value a reference of its own; both are released
    // below. To place an entry: with an answer at 4000.0, "now" 3400 and an entry at 400, it
    // happened at about 4000 - (3400 - 400) = 1000.0.
    gchar* text = jsc_value_to_string(value);
    // Printed as the page gave them; the offsets are page milliseconds before "now".
    std::fprintf(stderr, "kitelane-start %9.1f page timings %s\n", answered - traceState().startMs,
                 text);
    std::fflush(stderr);
    g_free(text);
    g_object_unref(value);
}

}  // namespace

// Lets a caller avoid preparing a step that would not be printed; traceStartStep makes the same
// check itself.
bool startTraceEnabled() {
    return traceState().enabled;
}

void traceStartStep(std::string_view step) {
    const TraceState& state = traceState();
    if (!state.enabled) {
        return;
    }
    // A string_view need not end in a null character, so the length goes along as the precision.
    std::fprintf(stderr, "kitelane-start %9.1f %.*s\n", nowMs() - state.startMs,
                 static_cast<int>(step.size()), step.data());
    std::fflush(stderr);
}

// Connect before the window is shown and the load begins: a signal emitted earlier leaves no line.
void traceWindowMilestones(GtkWindow* window, WebKitWebView* view) {
    if (!startTraceEnabled()) {
        return;
    }
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                         traceStartStep("window mapped");
                         // FALSE lets the event go on to the other handlers.
                         return FALSE;
                     }),
                     nullptr);
    // The first few draws of the window: the first is the empty window, later ones carry
    // the web view's content.
    g_signal_connect(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer) {
                         // One count for the whole process; after five draws the handler stays
                         // silent, so ordinary repaints do not flood the trace.
                         static int draws = 0;
                         if (draws < 5) {
                             ++draws;
                             traceStartStep("window drawn #" + std::to_string(draws));
                         }
                         // TRUE would stop the signal here and keep GTK from drawing the window's
                         // content.
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* web, WebKitLoadEvent event, gpointer) {
                         traceStartStep(loadEventName(event));
                         if (event == WEBKIT_LOAD_FINISHED) {
                             // The three seconds leave room for paints and resources that come
                             // after the load has finished.
                             g_timeout_add(3000, G_SOURCE_FUNC(+[](gpointer data) -> gboolean {
                                               // The call returns at once and printPageTimings gets
                                               // the outcome later; -1 means the script ends at its
                                               // null character.
                                               webkit_web_view_evaluate_javascript(
                                                   WEBKIT_WEB_VIEW(data), kPageTimings, -1, nullptr,
                                                   nullptr, nullptr, printPageTimings, nullptr);
                                               // Makes the timer fire once for each finished load.
                                               return G_SOURCE_REMOVE;
                                           }),
                                           web);
                         }
                     }),
                     nullptr);
    g_signal_connect(
        view, "resource-load-started",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer) {
            const char* uri = webkit_web_resource_get_uri(resource);
            traceStartStep(std::string("resource requested ") + (uri ? uri : "?"));
            // The signal belongs to the resource, so each one gets its own handler. It is emitted
            // after a failed load too, so the line does not prove success.
            g_signal_connect(
                resource, "finished", G_CALLBACK(+[](WebKitWebResource* r, gpointer) {
                    // Read again because a redirect can change the address after the request.
                    const char* done = webkit_web_resource_get_uri(r);
                    traceStartStep(std::string("resource finished ") + (done ? done : "?"));
                }),
                nullptr);
        }),
        nullptr);
    // Notifies of changes only, so the handler reads the value that now holds.
    g_signal_connect(
        view, "notify::is-web-process-responsive",
        G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer) {
            traceStartStep(webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(object))
                               ? "web process responsive"
                               : "web process unresponsive");
        }),
        nullptr);
}

}  // namespace kl::host
