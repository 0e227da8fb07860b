// One keystroke in the library search with 5,000 tools in the catalogue, measured twice:
//   view      the search text changes in the state, the shell's view is rendered again with
//             its cache, diffed against the tree the page shows, and the patch message is
//             written;
//   hub       the whole way through the app: HubShell receives the page's input event, the
//             store applies it and tells its observers (persistence among them), and the
//             renderer renders, diffs and sends the patch. The page is played by the bench,
//             which acknowledges every patch at once.
//
// Baselines, measured in the same run: rendering the same library view from nothing (no
// cache) and serialising it to HTML, which is what a whole frame costs; once as the hub draws
// it (the rows near the screen of a 1120 x 720 window: three columns, the band the page
// reports at the top of the list) and once with every one of the 5,000 tiles drawn (a band
// as tall as the whole list), which is what drawing the list without windowing would cost.
//
// The catalogue is the devserver's generated one (generate=5000); one tool in ten is
// installed, one in forty has an update. 50 keystrokes type and erase queries that narrow
// the grid from 5,000 tiles to one and widen it again. Prints the median and the 99th
// percentile of the 50 keystrokes (second pass; the first warms the caches), the same in the
// thread's CPU time (what is left once the waits for a core on a loaded machine are taken
// out), the bytes of the largest patch, and the ratio of the keystroke median to the
// whole-view median.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "app/hub_app.h"
#include "app/shell_state.h"
#include "core/catalogue_sync.h"
#include "devserver/catalog.h"
#include "platform/manual_loop.h"
#include "platform/random.h"
#include "platform/worker.h"
#include "ui/render/html.h"
#include "ui/render/patch.h"
#include "ui/shell/hub_shell.h"
#include "ui/shell/shell_view.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The CPU time this thread has used, in milliseconds: unlike the wall clock it does not count
// the time the thread waited for a core, so it tells the keystroke's own cost from the
// machine's load.
double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    // Nearest rank.
    auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// The catalogue and the runtime state after a sync: one lifecycle state per tool (one in ten
// installed, one in forty with an update), as reconcileRuntime leaves them.
kl::AppState withLibrary(kl::AppState state) {
    std::string body = kl::devserver::generateCatalogue(5000, "stable", "http://127.0.0.1:3008");
    auto tools = std::make_shared<std::vector<kl::ToolManifest>>(
        kl::parseManifestList(kl::parseJson(body).value()));
    state.localStateLoaded = true;
    state.catalogue = tools;
    state.route = kl::Route{kl::RouteName::library, {}};
    state.runtime = kl::reconcileRuntime(state.runtime, *tools);
    for (std::size_t i = 0; i < tools->size(); i += 10) {
        kl::ToolLifecycleState& s = state.runtime.lifecycleStates[i];
        s.status =
            i % 40 == 0 ? kl::ToolStatusKind::UpdateAvailable : kl::ToolStatusKind::Installed;
        s.installedVersion = "1.0.0";
    }
    state.selectedToolId = (*tools)[3].id;
    state.libraryGrid = kl::GridViewport{0, 760, 3};
    return state;
}

// 50 search texts, one per keystroke.
std::vector<std::string> keystrokes() {
    std::vector<std::string> out;
    auto type = [&out](const std::string& word) {
        std::string text = out.empty() ? std::string() : out.back();
        for (char c : word) {
            text += c;
            out.push_back(text);
        }
    };
    auto erase = [&out](std::size_t count) {
        std::string text = out.back();
        for (std::size_t i = 0; i < count && !text.empty(); ++i) {
            text.pop_back();
            out.push_back(text);
        }
    };
    type("generated tool 4321");  // 5,000 → 1,111 → … → 1 tile
    erase(19);                    // and back to 5,000
    type("labs");
    erase(4);
    type("ocr");
    erase(1);
    out.resize(50);
    return out;
}

}  // namespace

int main() {
    kl::AppState state = withLibrary(kl::AppState{});

    auto wholeView = [](const kl::AppState& shown) {
        std::vector<double> times;
        for (int i = 0; i < 15; ++i) {
            auto start = Clock::now();
            kl::ShellViewCache fresh;
            kl::ui::Screen screen = kl::shellScreen(shown, fresh);
            std::string html = kl::ui::toHtml(screen.root);
            times.push_back(msSince(start));
        }
        return percentile(times, 50);
    };
    const double wholeMedian = wholeView(state);
    kl::AppState everyTile = state;
    everyTile.libraryGrid = kl::GridViewport{0, 1 << 30, 3};
    const double everyTileMedian = wholeView(everyTile);

    kl::ShellViewCache cache;
    kl::ui::Element shown = kl::shellScreen(state, cache).root;
    std::vector<double> times;
    std::vector<double> cpuTimes;
    std::size_t largest = 0;
    for (int pass = 0; pass < 2; ++pass) {
        times.clear();
        cpuTimes.clear();
        for (const std::string& text : keystrokes()) {
            const double cpuStart = threadCpuMs();
            auto start = Clock::now();
            state = kl::withSearchText(state, text);
            kl::ui::Screen next = kl::shellScreen(state, cache);
            kl::ui::Patch patch = kl::ui::diff(shown, next.root);
            std::string message = kl::toJsonText(
                kl::Json{{"type", "patch"}, {"seq", 2}, {"ops", kl::ui::patchToJson(patch)}});
            times.push_back(msSince(start));
            cpuTimes.push_back(threadCpuMs() - cpuStart);
            largest = std::max(largest, message.size());
            shown = std::move(next.root);
        }
    }

    // The same keystrokes through the app and the shell.
    kl::ManualLoop loop;
    kl::SeededRandom random{3};
    kl::InlineWorker worker;
    kl::HubPorts ports{loop, loop, random, nullptr, nullptr, nullptr, kl::makeHubConfig({})};
    ports.worker = &worker;
    ports.warn = [](std::string_view, std::string_view) {};
    kl::HubApp app(std::move(ports));
    std::vector<std::string> sent;
    kl::HubShell shell(app, [&sent](const std::string& message) { sent.push_back(message); });
    app.store().update([](const kl::AppState& s) { return withLibrary(s); });
    auto acknowledge = [&] {
        loop.runPending();
        if (!sent.empty()) {
            kl::Json last = kl::parseJson(sent.back()).value();
            if (last.contains("seq")) {
                shell.receive(kl::toJsonText(kl::Json{{"type", "applied"}, {"seq", last["seq"]}}));
            }
        }
        loop.runPending();
    };
    shell.receive(R"({"type":"ready","fragment":"/library","reducedMotion":false})");
    acknowledge();
    std::vector<double> hubTimes;
    for (int pass = 0; pass < 2; ++pass) {
        hubTimes.clear();
        for (const std::string& text : keystrokes()) {
            std::string event = kl::toJsonText(kl::Json{{"type", "event"},
                                                        {"kind", "input"},
                                                        {"action", "search"},
                                                        {"args", nullptr},
                                                        {"value", text}});
            std::size_t before = sent.size();
            auto start = Clock::now();
            shell.receive(event);
            loop.runPending();
            hubTimes.push_back(msSince(start));
            if (sent.size() == before) {
                std::printf("keystroke %s sent no patch\n", text.c_str());
            }
            acknowledge();
        }
    }
    shell.close();

    double median = percentile(times, 50);
    double p99 = percentile(times, 99);
    std::printf(
        "library of 5000 tools, whole view rendered and serialised (median of 15): "
        "%.2f ms as drawn (rows near the screen), %.2f ms with every tile\n",
        wholeMedian, everyTileMedian);
    std::printf(
        "one keystroke in the search, render + diff + patch message (%zu keystrokes): "
        "median %.3f ms, p99 %.3f ms (goal p99 < 16 ms)\n",
        times.size(), median, p99);
    std::printf(
        "the same through HubShell and the store, input event to patch sent: "
        "median %.3f ms, p99 %.3f ms\n",
        percentile(hubTimes, 50), percentile(hubTimes, 99));
    std::printf(
        "the same keystrokes in this thread's CPU time (without waiting for a core): "
        "median %.3f ms, p99 %.3f ms\n",
        percentile(cpuTimes, 50), percentile(cpuTimes, 99));
    std::printf("largest patch message: %zu bytes\n", largest);
    std::printf("ratio keystroke median / whole view as drawn: %.3f\n", median / wholeMedian);
    return 0;
}
