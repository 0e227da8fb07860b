// One keystroke in the library search with 5,000 tools in the catalogue, on the view side:
// the search text changes in the state, the shell's view is rendered again with its cache,
// diffed against the tree the page shows, and the patch message is written. That is what the
// hub does between the page's input event and the patch it sends back.
//
// Baseline, measured in the same run: rendering the same library view from nothing (no
// cache) and serialising it to HTML, which is what a whole frame costs.
//
// The catalogue is the devserver's generated one (generate=5000); one tool in ten is
// installed, one in forty has an update. 50 keystrokes type and erase queries that narrow
// the grid from 5,000 tiles to one and widen it again. Prints the median and the 99th
// percentile of the 50 keystrokes (second pass; the first warms the caches), the bytes of the
// largest patch, and the ratio of the keystroke median to the whole-view median.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "app/shell_state.h"
#include "devserver/catalog.h"
#include "ui/render/html.h"
#include "ui/render/patch.h"
#include "ui/shell/shell_view.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    // Nearest rank.
    auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

kl::AppState libraryState() {
    std::string body = kl::devserver::generateCatalogue(5000, "stable", "http://127.0.0.1:3008");
    auto tools = std::make_shared<std::vector<kl::ToolManifest>>(
        kl::parseManifestList(kl::parseJson(body).value()));
    kl::AppState state;
    state.localStateLoaded = true;
    state.catalogue = tools;
    state.route = kl::Route{kl::RouteName::library, {}};
    for (std::size_t i = 0; i < tools->size(); i += 10) {
        kl::ToolLifecycleState s = kl::defaultLifecycleState((*tools)[i]);
        s.status =
            i % 40 == 0 ? kl::ToolStatusKind::UpdateAvailable : kl::ToolStatusKind::Installed;
        s.installedVersion = "1.0.0";
        state.runtime.lifecycleStates.push_back(s);
    }
    state.selectedToolId = (*tools)[3].id;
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
    kl::AppState state = libraryState();

    std::vector<double> whole;
    for (int i = 0; i < 15; ++i) {
        auto start = Clock::now();
        kl::ShellViewCache fresh;
        kl::ui::Screen screen = kl::shellScreen(state, fresh);
        std::string html = kl::ui::toHtml(screen.root);
        whole.push_back(msSince(start));
    }

    kl::ShellViewCache cache;
    kl::ui::Element shown = kl::shellScreen(state, cache).root;
    std::vector<double> times;
    std::size_t largest = 0;
    for (int pass = 0; pass < 2; ++pass) {
        times.clear();
        for (const std::string& text : keystrokes()) {
            auto start = Clock::now();
            state = kl::withSearchText(state, text);
            kl::ui::Screen next = kl::shellScreen(state, cache);
            kl::ui::Patch patch = kl::ui::diff(shown, next.root);
            std::string message = kl::toJsonText(
                kl::Json{{"type", "patch"}, {"seq", 2}, {"ops", kl::ui::patchToJson(patch)}});
            times.push_back(msSince(start));
            largest = std::max(largest, message.size());
            shown = std::move(next.root);
        }
    }

    double wholeMedian = percentile(whole, 50);
    double median = percentile(times, 50);
    double p99 = percentile(times, 99);
    std::printf(
        "library of 5000 tools, whole view rendered and serialised (median of %zu): "
        "%.2f ms\n",
        whole.size(), wholeMedian);
    std::printf(
        "one keystroke in the search, render + diff + patch message (%zu keystrokes): "
        "median %.2f ms, p99 %.2f ms (goal p99 < 16 ms)\n",
        times.size(), median, p99);
    std::printf("largest patch message: %zu bytes\n", largest);
    std::printf("ratio keystroke median / whole view: %.3f\n", median / wholeMedian);
    return 0;
}
