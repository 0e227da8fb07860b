// The cost of keeping the page in step while a download runs with 1,000 catalogue tools on
// screen: a library view of 1,000 tiles and a queue strip whose percentage moves.
//
//   BM_WholeTreeHtml   serialises the whole view to HTML (the baseline: what sending every
//                      frame whole would cost at least);
//   BM_RenderAndDiff   renders the view for the next percentage, diffs it against the shown
//                      tree and writes the patch message, as the Renderer does for a tick.
//                      Tiles are memoised on their inputs, as the real views do.
//
// It prints the bytes of one tick's patch message (goal < 1 KiB) and the ratio of the two
// median CPU times (goal <= 0.25).

#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/median_reporter.h"
#include "platform/manual_loop.h"
#include "ui/kit/kit.h"
#include "ui/render/html.h"
#include "ui/render/memo.h"
#include "ui/render/patch.h"
#include "ui/render/renderer.h"
#include "ui/texts/texts.h"

namespace {

using kl::ui::el;
using kl::ui::Element;
namespace kit = kl::ui::kit;

// Must stay above 3: the view reads tool 3 by index for its queue strip, and the catalogue
// overwrites that entry.
constexpr int kToolCount = 1000;

struct Tool {
    std::string id;
    std::string name;
    std::string iconKey;
    std::string category;
    std::string status;

    // Memberwise equality lets TileInputs tuples be compared by value. A field added to Tool takes
    // part in it automatically, so a tile drawn from the new field does not go stale.
    bool operator==(const Tool&) const = default;
};

// What a tile is drawn from: the view memoises tiles on it.
using TileInputs = std::tuple<Tool, bool, kl::ui::Locale>;
using TileMemo = kl::ui::Memo<TileInputs>;

struct BenchState {
    std::vector<Tool> tools;
    std::string selected;
    // Not part of TileInputs, so a progress tick leaves the inputs of all tiles equal and only the
    // queue strip differs.
    int percent = 0;
};

const std::vector<Tool>& catalogue() {
    // Built on the first call and shared from then on; callers that need their own list copy it,
    // as stateAt does.
    static const std::vector<Tool> tools = [] {
        static const char* kKeys[] = {"screenshot-ocr", "batch-rename", "receipt-parser", "other"};
        static const char* kCategories[] = {"capture", "files", "finance"};
        static const char* kStatuses[] = {"available", "installed", "updateAvailable", "running"};
        std::vector<Tool> out;
        for (int i = 0; i < kToolCount; ++i) {
            // Icon and status both follow i % 4 and so move together, while the category follows i
            // % 3; the combinations repeat every 12 tools. Tool 5, for example, gets batch-rename
            // (5 % 4 = 1), finance (5 % 3 = 2) and installed.
            out.push_back({"tool-" + std::to_string(i), "示例工具 " + std::to_string(i),
                           kKeys[i % 4], kCategories[i % 3], kStatuses[i % 4]});
        }
        // The cycle would give tool 3 the status running. It is the tool named in the queue strip,
        // so its tile has to show a download as well.
        out[3].status = "downloading";
        return out;
    }();
    return tools;
}

// Maps a status to the tone of its tile. Running shares the tone of installed, and a status not
// listed here falls through to available.
std::string toneFor(const std::string& status) {
    if (status == "installed" || status == "running") {
        return "installed";
    }
    if (status == "updateAvailable") {
        return "update";
    }
    if (status == "downloading") {
        return "busy";
    }
    return "available";
}

// A library view in the shape the real one has: heading, filters, the grid of tiles and the
// queue strip of the running download.
Element toolTile(const Tool& tool, bool active, kl::ui::Locale locale) {
    const kl::ui::Texts& t = kl::ui::texts(locale);
    std::string status(t.group(kl::ui::TextGroup::lifecycle, tool.status));
    std::string meta =
        status + " · " + std::string(t.group(kl::ui::TextGroup::categories, tool.category));
    // The glyph for the key "other" is replaced by "tool", while rawIconKey keeps the key as the
    // catalogue has it.
    return kit::toolTile({.name = tool.name,
                          .glyphKey = tool.iconKey == "other" ? "tool" : tool.iconKey,
                          .rawIconKey = tool.iconKey,
                          .meta = meta,
                          .accessibleName = std::string(t["actions.selectTool"]) + ": " +
                                            tool.name + " · " + std::string(t["actions.install"]),
                          .statusTone = toneFor(tool.status),
                          .active = active,
                          .action = {"select-tool", kl::Json{{"id", tool.id}}}});
}

// The memo belongs to the caller and must outlive a single call: with a fresh one, each render
// would build all 1,000 tiles again.
kl::ui::Screen libraryView(const BenchState& state, TileMemo& tiles) {
    const kl::ui::Texts& t = kl::ui::texts(kl::ui::Locale::zhCN);
    Element grid =
        el("div").cls("tool-grid").setAttr("aria-label", std::string(t["library.gridLabel"]));
    grid.children.reserve(state.tools.size());
    for (const Tool& tool : state.tools) {
        // Being selected is one of the tile's inputs, so moving the selection from one tool to
        // another changes the inputs of just those two tiles.
        const bool active = tool.id == state.selected;
        // forward_as_tuple holds references, so forming the key copies none of the tool's strings.
        // The references are good only for the duration of this call.
        grid.add(tiles.get(tool.id, std::forward_as_tuple(tool, active, t.locale()),
                           [&] { return toolTile(tool, active, t.locale()); }));
    }
    tiles.sweep();
    // The percentage reaches the page in two places, the progress track and this text, so a step
    // from 41 to 42 has to patch both.
    std::string percent = std::to_string(state.percent);
    Element strip =
        el("div")
            .cls("queue-strip")
            .add({el("div").add({el("strong").cls("queue-title").addText(t["downloads.title"]),
                                 el("span")
                                     .cls("queue-meta")
                                     .addText(state.tools[3].name + " · " +
                                              std::string(t["downloads.taskKinds.install"]))}),
                  kit::progressTrack(state.percent, t["downloads.progressLabel"], "progress-track"),
                  el("span")
                      .cls("queue-percent")
                      .addText(t.format("downloads.progressPercent", {{"percent", percent}}))});
    Element page =
        el("main")
            .cls("app-shell")
            .add(el("div")
                     .cls("page-stack")
                     .add({
                         el("div")
                             .cls("page-heading")
                             .add({el("p").cls("section-kicker").addText(t["library.kicker"]),
                                   el("h2").addText(t["library.title"])}),
                         kit::segmentControl(
                             {.groupLabel = std::string(t["library.statusFiltersLabel"]),
                              .options = {{"all", std::string(t["library.filters.all"]), true},
                                          {"installed",
                                           std::string(t["library.filters.installed"])}},
                              .action = "set-status-filter",
                              .extraClass = "filter-row",
                              .optionClass = "filter-chip"}),
                         std::move(grid),
                         std::move(strip),
                     }));
    // The second part holds attributes kept apart from the tree. Both benchmarks take only the
    // root, so these are in neither measurement.
    return {std::move(page), {{"lang", "zh-CN"}, {"data-theme", "light"}}};
}

// Copies the whole catalogue into the state, which is why the benchmarks call it before their
// timed loops. The selected id is that of the downloading tool.
BenchState stateAt(int percent) {
    BenchState state{catalogue(), "tool-3", percent};
    return state;
}

void BM_WholeTreeHtml(benchmark::State& state) {
    TileMemo tiles;
    // The tree is built once, outside the loop, so the baseline is charged for serialising alone
    // and not for rendering.
    const Element tree = libraryView(stateAt(41), tiles).root;
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string html = kl::ui::toHtml(tree);
        bytes = html.size();
        benchmark::DoNotOptimize(html.data());
    }
    state.counters["html_bytes"] = static_cast<double>(bytes);
}

void BM_RenderAndDiff(benchmark::State& state) {
    const BenchState before = stateAt(41);
    const BenchState after = stateAt(42);
    TileMemo tiles;
    // This first render also fills the memo, so the loop measures a tick on a page already shown.
    // The tools in the two states are separate copies but equal in value, so the tile inputs still
    // match.
    const Element shown = libraryView(before, tiles).root;
    std::size_t bytes = 0;
    for (auto _ : state) {
        kl::ui::Screen next = libraryView(after, tiles);
        // The shown tree is never replaced by the new one, so each pass diffs the same step from
        // 41 to 42 and yields the same patch.
        kl::ui::Patch patch = kl::ui::diff(shown, next.root);
        std::string text = kl::toJsonText(
            kl::Json{{"type", "patch"}, {"seq", 2}, {"ops", kl::ui::patchToJson(patch)}});
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["patch_bytes"] = static_cast<double>(bytes);
}

// The function names of both benchmarks are repeated as strings in main, where their medians are
// looked up; rename them together.
BENCHMARK(BM_WholeTreeHtml)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_RenderAndDiff)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

// The bytes the Renderer sends for one tick, through its real path.
std::size_t tickMessageBytes(std::string& message) {
    kl::ManualLoop loop;
    BenchState current = stateAt(41);
    TileMemo tiles;
    std::vector<std::string> sent;
    // The callbacks capture the state, memo and message list by reference. These are declared
    // before the renderer so that they outlive it, and a later change to the percentage is seen by
    // the next render.
    kl::ui::Renderer renderer(
        loop, [&] { return libraryView(current, tiles); },
        [&](const std::string& text) { sent.push_back(text); }, std::string(kit::iconSymbols()));
    renderer.pageReady();
    // Confirms the first frame before the percentage changes, so that the tick is measured against
    // a page that already shows 41.
    renderer.frameApplied(1);
    current.percent = 42;
    renderer.invalidate();
    // Runs the work waiting on the manual loop, so the tick's message is in the list before it is
    // counted.
    loop.runPending();
    // Exactly two messages are expected, the first frame and the tick. With any other number the
    // result is 0 and the message stays empty, so a printed size of 0 means nothing was measured.
    if (sent.size() != 2) {
        return 0;
    }
    message = sent[1];
    return message.size();
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has already taken out the flags it knows; whatever is left is treated as a
    // mistake and ends the run before anything is measured.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // Rendering, diffing and serialising are pure computation, so CPU time leaves out the time
    // spent waiting for other processes.
    kl::bench::MedianReporter reporter(kl::bench::TimeKind::Cpu);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::string message;
    // Done once after the timed runs. The size is only printed against its goal and does not
    // affect the exit code.
    std::size_t bytes = tickMessageBytes(message);
    std::printf("one progress tick with %d tools on screen: %zu bytes (goal < 1024)\n", kToolCount,
                bytes);
    std::printf("  %s\n", message.c_str());
    // The exit code comes from this comparison. At a limit of 0.25, a baseline median of 800 µs
    // would leave 200 µs for render and diff.
    return reporter.printRatio("BM_RenderAndDiff", "BM_WholeTreeHtml",
                               "render+diff / whole-tree HTML", 0.25);
}
