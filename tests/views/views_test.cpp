// The home, library, tool detail, inspector, downloads and settings views, queried as element
// trees: the rules that pick and order tools, the library's search and filters, what a task
// and a tool show, and the buttons that start the tool actions.

#include <gtest/gtest.h>

#include "app/shell_state.h"
#include "tests/core/test_manifests.h"
#include "ui/kit/icons.h"
#include "ui/render/query.h"
#include "ui/shell/shell_view.h"

namespace kl {
namespace {

using ui::Element;
using ui::findByClass;
using ui::findFirst;

// --- Fixtures ------------------------------------------------------------------------------

struct ToolRow {
    // The members are filled by position, as in {"ocr", "截图 OcR 识别", "Screenshot OcR", "capture",
    // "screenshot-ocr"}, so reordering them would silently change the rows of the tests. A row may
    // stop after the English name and take the default category and icon key.
    std::string id;
    std::string zh;  // display names
    std::string en;
    std::string category = "files";
    std::string iconKey = "batch-rename";
};

// Starts from a complete valid manifest and overwrites four fields, so whatever a row does not set
// is the same for all tools built here. The expected publisher "Kitelane", the platform "Windows"
// and the permission "目录读取" in the tests come from that shared base, not from the rows.
ToolManifest makeTool(const ToolRow& row) {
    Json entry = testing::validManifestJson(row.id);
    entry["displayName"] = {{"zh-CN", row.zh}, {"en-US", row.en}};
    entry["category"] = row.category;
    entry["iconKey"] = row.iconKey;
    return manifestFromJson(std::move(entry)).value();
}

// Keeps the rows in the order given. The tests compare id lists in catalogue order, so this order
// is part of what they expect.
Catalogue catalogueOf(const std::vector<ToolRow>& rows) {
    auto tools = std::make_shared<std::vector<ToolManifest>>();
    for (const ToolRow& row : rows) {
        tools->push_back(makeTool(row));
    }
    return tools;
}

// Tools t0, t1, … named "工具 N" / "Tool N".
Catalogue numberedCatalogue(int count) {
    // Ids count from zero: numberedCatalogue(10) holds t0 to t9, and the number in an id equals
    // the tool's position in the catalogue.
    std::vector<ToolRow> rows;
    for (int i = 0; i < count; ++i) {
        rows.push_back(
            {"t" + std::to_string(i), "工具 " + std::to_string(i), "Tool " + std::to_string(i)});
    }
    return catalogueOf(rows);
}

// Builds a state whose versions agree with its status. The latest version is 1.2.0 throughout, and
// an installed tool has the older 1.1.0, which lets a test tell from the text which of the two a
// view printed.
ToolLifecycleState stateOf(const std::string& id, ToolStatusKind status) {
    ToolLifecycleState s;
    s.toolId = id;
    s.status = status;
    s.latestVersion = "1.2.0";
    // These four statuses are the installed group that the home counts and the "installed" filter
    // also use. Statuses such as Failed or Downloading leave installedVersion unset.
    if (status == ToolStatusKind::Installed || status == ToolStatusKind::Running ||
        status == ToolStatusKind::Launching || status == ToolStatusKind::UpdateAvailable) {
        s.installedVersion = "1.1.0";
    }
    return s;
}

// The kind, the retry counts and the downloaded bytes keep their defaults; a test that needs other
// values sets them afterwards. The percentage is stored as given, so 130 can be passed to check
// the clamping.
DownloadTask taskOf(const std::string& id, const std::string& toolId, TaskStatusKind status,
                    int percent = 0) {
    DownloadTask task;
    task.id = id;
    task.toolId = toolId;
    task.status = status;
    task.progressPercent = percent;
    // Sizes are shown in millions of bytes with one decimal, so 1024 bytes appear as "0.0 MB" in
    // the expected texts.
    task.sizeBytes = 1024;
    return task;
}

// The state has no lifecycle states, tasks or receipts yet. Chinese is the default language, which
// is why most expected texts are Chinese.
AppState stateWith(Catalogue catalogue, RouteName route, std::string_view locale = "zh-CN") {
    AppState state;
    state.catalogue = std::move(catalogue);
    state.settings.locale = std::string(locale);
    // The route carries no tool id here. Tests of the detail view replace it with
    // toolDetailRoute(id) before rendering.
    state.route = Route{route, {}};
    return state;
}

// Owns the rendered screen. The element pointers and references its methods hand out point into
// that tree, so the Shown must outlive them; a test that keeps an element also keeps its Shown in
// a named variable.
struct Shown {
    ui::Screen screen;
    const Element& root() const { return screen.root; }

    // Returns null when no element has the class, which tests use to check that something is
    // absent. With several matches the first one found counts.
    const Element* first(std::string_view cls) const {
        std::vector<const Element*> found = findByClass(root(), cls);
        return found.empty() ? nullptr : found.front();
    }
    std::string text(std::string_view cls) const {
        const Element* e = first(cls);
        return e ? ui::collapseWhitespace(ui::textContent(*e)) : "<none>";
    }
    // The texts of the element's children, joined by "|".
    std::string parts(std::string_view cls) const {
        const Element* e = first(cls);
        if (e == nullptr) {
            return "<none>";
        }
        // The bar is put before a text once something has been collected: the children "已安装", "0"
        // and "正常" become "已安装|0|正常". Unlike text(), the whitespace is kept as it is.
        std::string out;
        for (const Element& child : e->resolved().children) {
            out += (out.empty() ? "" : "|") + ui::textContent(child);
        }
        return out;
    }
    // The ids the tiles of a grid stand for, in order.
    std::vector<std::string> tileIds(const Element& grid) const {
        // Reads each id from the JSON arguments the tile sends when clicked, not from its label.
        // The check therefore covers both the order of the tiles and the tool each one would
        // select.
        std::vector<std::string> ids;
        for (const Element* tile : findByClass(grid, "kl-tool-tile")) {
            ids.push_back(parseJson(*tile->attr("data-kl-args")).value().at("toolId"));
        }
        return ids;
    }
};

// A fresh cache for each call keeps renders independent: a test can change the state and render
// again without seeing parts left from the earlier screen.
Shown render(const AppState& state) {
    ShellViewCache cache;
    return Shown{shellScreen(state, cache)};
}

// Finds a section by its accessible name, the heading a screen reader would announce, so a section
// that lost its label is not found. It returns a reference and has no null to give, so it throws,
// and gtest reports the exception as a failure of that test. The reference points into the given
// Shown.
const Element& sectionLabelled(const Shown& shown, std::string_view heading) {
    const Element* found = findFirst(shown.root(), [&](const Element& e) {
        return e.hasClass("content-section") && ui::accessibleName(shown.root(), e) == heading;
    });
    if (found == nullptr) {
        throw std::runtime_error("no section " + std::string(heading));
    }
    return *found;
}

// --- Shell --------------------------------------------------------------------------------

TEST(Shell, ARefusedCatalogueShowsWhyAboveEachViewInTheUsersLanguage) {
    // One message holds both languages, and the view must pick by the locale in the settings. Two
    // locales with three routes make six combinations, and each is rendered first without the
    // refusal and then with it.
    const LocalizedText message = LocalizedText::of("列表被拒绝。", "The list was refused.");
    for (auto [locale, expected] :
         {std::pair{"zh-CN", "列表被拒绝。"}, std::pair{"en-US", "The list was refused."}}) {
        for (RouteName route : {RouteName::home, RouteName::library, RouteName::settings}) {
            AppState state = stateWith(numberedCatalogue(2), route, locale);
            EXPECT_EQ(render(state).first("catalogue-refusal"), nullptr);
            state.catalogueRefusal = message;
            Shown shown = render(state);
            ASSERT_NE(shown.first("catalogue-refusal"), nullptr);
            EXPECT_EQ(shown.text("catalogue-refusal"), expected);
            const std::string* role = shown.first("catalogue-refusal")->attr("role");
            ASSERT_NE(role, nullptr);
            // The alert role makes assistive technology announce the refusal as soon as it
            // appears, so it is checked as well as the text.
            EXPECT_EQ(*role, "alert");
            // The list shown before stays.
            if (route == RouteName::library) {
                EXPECT_EQ(findByClass(shown.root(), "kl-tool-tile").size(), 2u);
            }
        }
    }
}

// --- Home ----------------------------------------------------------------------------------

TEST(HomeView, AnEmptyCatalogueShowsZerosAndEmptyStates) {
    Shown home = render(stateWith(emptyCatalogue(), RouteName::home));
    std::vector<const Element*> numbers = findByClass(home.root(), "home-status-value");
    // The asserted size guards the indexing below; an EXPECT would continue and read past the end.
    ASSERT_EQ(numbers.size(), 2u);
    EXPECT_EQ(ui::textContent(*numbers[0]), "0");
    EXPECT_EQ(ui::textContent(*numbers[1]), "0");
    EXPECT_EQ(home.parts("is-installed"), "已安装|0|正常");
    EXPECT_EQ(home.parts("is-total"), "工具总数|0|共 0 个工具");

    // An empty catalogue must still draw both home sections, with a zero count or an empty-state
    // text, and not leave them out. The lookup throws if one is missing.
    const Element& recent = sectionLabelled(home, "最近使用");
    EXPECT_EQ(ui::textContent(*findByClass(recent, "counter-pill").at(0)), "0 个");
    EXPECT_FALSE(ui::findByText(recent, "暂无最近使用").empty());
    const Element& tools = sectionLabelled(home, "可用工具");
    EXPECT_FALSE(ui::findByText(tools, "暂无可用工具").empty());
    EXPECT_TRUE(findByClass(home.root(), "kl-tool-tile").empty());

    // The same empty catalogue in the library: a zero counter, the no-match text and no queue
    // strip, as there are no tasks.
    Shown library = render(stateWith(emptyCatalogue(), RouteName::library));
    EXPECT_EQ(library.text("counter-pill"), "0 个工具");
    EXPECT_FALSE(ui::findByText(library.root(), "没有匹配的工具").empty());
    EXPECT_EQ(library.first("queue-strip"), nullptr);
}

// The home view groups thousands, so 1234 becomes "1,234". The library counter prints the same
// number without a separator, which a separate test fixes.
TEST(HomeView, CountsGoThroughTheNumberFormatterAndUpdatesAreCounted) {
    AppState state = stateWith(numberedCatalogue(1234), RouteName::home);
    // Traced through: t0 has an update and t1 is running, so both count as installed and give 2;
    // t2 failed and does not count. Only t0 has an update waiting, hence "1 个可更新".
    state.runtime.lifecycleStates = {stateOf("t0", ToolStatusKind::UpdateAvailable),
                                     stateOf("t1", ToolStatusKind::Running),
                                     stateOf("t2", ToolStatusKind::Failed)};
    Shown home = render(state);
    EXPECT_EQ(home.parts("is-installed"), "已安装|2|1 个可更新");
    EXPECT_EQ(home.parts("is-total"), "工具总数|1,234|共 1,234 个工具");
}

// Nine of the ten tools have been opened, one more than the limit of eight, so the test covers the
// order, the cut and the tool that was never opened.
TEST(HomeView, RecentToolsAreTheEightNewestOpenedToolsEvenWhenNoLongerInstalled) {
    AppState state = stateWith(numberedCatalogue(10), RouteName::home);
    // t0..t8 opened on days 1..9 in a shuffled catalogue order; t9 never.
    const int day[] = {3, 9, 1, 7, 5, 2, 8, 4, 6};
    // Stops before t9, which gets no lifecycle state and therefore has no time of last use.
    for (int i = 0; i < 9; ++i) {
        ToolLifecycleState s = stateOf("t" + std::to_string(i), i == 1 ? ToolStatusKind::Available
                                                                       : ToolStatusKind::Installed);
        // The day is appended after a literal zero, so the values in day[] must stay single digits
        // to give valid dates such as 2026-06-09.
        s.lastStartedAt = "2026-06-0" + std::to_string(day[i]) + "T10:00:00.000Z";
        state.runtime.lifecycleStates.push_back(s);
    }
    Shown home = render(state);
    const Element& recent = sectionLabelled(home, "最近使用");
    const Element* grid =
        findFirst(recent, [](const Element& e) { return e.hasClass("is-recent"); });
    ASSERT_NE(grid, nullptr);
    // Newest first; t2 (day 1) drops out; t1 is listed although it is not installed.
    EXPECT_EQ(home.tileIds(*grid),
              (std::vector<std::string>{"t1", "t6", "t3", "t8", "t4", "t7", "t0", "t5"}));
    // The pill counts the tiles shown, 8, and not the nine tools that were opened.
    EXPECT_EQ(ui::textContent(*findByClass(recent, "counter-pill").at(0)), "8 个");
    const Element* first = findByClass(*grid, "kl-tool-tile").at(0);
    EXPECT_TRUE(first->hasClass("is-compact"));
    EXPECT_TRUE(first->hasClass("home-recent-tool"));
    // The expected date is made with the same formatter the views use, so the test does not fix
    // the date format itself, only which time is shown and the word before it.
    std::string meta = ui::textContent(*findByClass(*first, "kl-tool-meta").at(0));
    EXPECT_EQ(meta, "最近 " + ui::texts(ui::Locale::zhCN).date("2026-06-09T10:00:00.000Z"));
    EXPECT_EQ(ui::accessibleName(home.root(), *first), "选择工具: 工具 1 · " + meta);
}

// The heading and the list change together: with an installed tool the section is "继续使用" and holds
// installed tools only, otherwise it is "可用工具" and holds the start of the catalogue.
TEST(HomeView, ToolsToContinueAreTheFirstSixInstalledOrElseTheFirstSixTools) {
    struct Case {
        std::vector<int> installed;  // indices of installed-group tools
        std::string heading;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {{}, "可用工具", {"t0", "t1", "t2", "t3", "t4", "t5"}},
        {{8}, "继续使用", {"t8"}},
        {{1, 2, 4, 5, 6, 7, 9}, "继续使用", {"t1", "t2", "t4", "t5", "t6", "t7"}},
    };
    // With only t8 installed the list is not filled up with other tools. With seven installed, t9
    // is the seventh and drops out, while t0, t3 and t8 are missing because they are not
    // installed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.heading + " " + std::to_string(c.installed.size()));
        AppState state = stateWith(numberedCatalogue(10), RouteName::home);
        // The statuses are dealt out in turn with k % 4, so the case with seven tools uses all
        // four: t1 Installed, t2 Launching, t4 Running, t5 UpdateAvailable, then t6 Installed
        // again. A status dropped from the installed group would show as a missing id.
        const ToolStatusKind group[] = {ToolStatusKind::Installed, ToolStatusKind::Launching,
                                        ToolStatusKind::Running, ToolStatusKind::UpdateAvailable};
        for (std::size_t k = 0; k < c.installed.size(); ++k) {
            state.runtime.lifecycleStates.push_back(
                stateOf("t" + std::to_string(c.installed[k]), group[k % 4]));
        }
        Shown home = render(state);
        const Element& tools = sectionLabelled(home, c.heading);
        const Element* grid = findByClass(tools, "tool-grid").at(0);
        // The recent grid shares the tile classes but adds "is-recent"; this makes sure the other
        // grid was found.
        EXPECT_FALSE(grid->hasClass("is-recent"));
        EXPECT_EQ(home.tileIds(*grid), c.ids);
        const Element* open = findFirst(tools, [](const Element& e) {
            return e.tag == "button" && ui::textContent(e) == "打开工具库";
        });
        ASSERT_NE(open, nullptr);
        EXPECT_EQ(*open->attr("data-kl-click"), "openLibrary");
    }
}

// --- Library -------------------------------------------------------------------------------

Catalogue searchCatalogue() {
    // Four tools with distinct names and three categories, "files" being used twice. The odd
    // capitals in "OcR" make a search succeed only if both the query and the name are folded to
    // one case.
    return catalogueOf({
        {"ocr", "截图 OcR 识别", "Screenshot OcR", "capture", "screenshot-ocr"},
        {"rename", "批量重命名", "Batch Rename", "files", "batch-rename"},
        {"receipt", "票据解析", "Receipt Parser", "finance", "receipt-parser"},
        {"notes", "笔记", "Notes", "files", "notes"},
    });
}

// The tool ocr gets no lifecycle state on purpose: it then counts as available, which gives the
// status label and the "available" filter something to match. The other three are in the installed
// group, notes as Running.
AppState searchState(std::string_view locale) {
    AppState state = stateWith(searchCatalogue(), RouteName::library, locale);
    state.runtime.lifecycleStates = {stateOf("rename", ToolStatusKind::Installed),
                                     stateOf("receipt", ToolStatusKind::Installed),
                                     stateOf("notes", ToolStatusKind::Running)};
    return state;
}

// Without matches the library draws no grid, and the result is then an empty list. Cases that
// expect no tools can be compared like any other.
std::vector<std::string> libraryIds(const AppState& state) {
    Shown shown = render(state);
    const Element* grid = shown.first("tool-grid");
    return grid ? shown.tileIds(*grid) : std::vector<std::string>{};
}

// The searched text is the one on screen in the current language. The same query can match in one
// locale and find nothing in the other, as "installed" does.
TEST(LibraryView, SearchMatchesTheWordsTheUserSeesInTheirLanguage) {
    struct Case {
        std::string_view locale;
        std::string query;
        std::vector<std::string> ids;
    };
    // Results stay in catalogue order, with no ranking. Spaces, tabs and line breaks around the
    // query are ignored, and queries that hit a field from the shared base manifest, such as
    // "folder read" or "kitelane", return all four tools.
    const Case cases[] = {
        {"zh-CN", "", {"ocr", "rename", "receipt", "notes"}},
        {"zh-CN", "   ", {"ocr", "rename", "receipt", "notes"}},
        {"zh-CN", " OCR ", {"ocr"}},
        {"en-US", "\tocr\n", {"ocr"}},
        {"en-US", "SCREENSHOT", {"ocr"}},
        // The status label in the current locale: 已安装 in Chinese only.
        {"zh-CN", "已安装", {"rename", "receipt"}},
        {"zh-CN", "installed", {}},
        {"en-US", "installed", {"rename", "receipt"}},
        {"en-US", "已安装", {}},
        // Category, permission and AI capability labels, and the publisher.
        {"zh-CN", "票据财务", {"receipt"}},
        {"en-US", "folder read", {"ocr", "rename", "receipt", "notes"}},
        {"en-US", "rules", {"ocr", "rename", "receipt", "notes"}},
        {"en-US", "kitelane", {"ocr", "rename", "receipt", "notes"}},
        {"en-US", "running", {"notes"}},
        {"en-US", "nothing like this", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " [" + c.query + "]");
        EXPECT_EQ(libraryIds(withSearchText(searchState(c.locale), c.query)), c.ids);
    }
}

// The three conditions must all hold. For the last case, "files" leaves rename and notes,
// "installed" keeps both because Running counts as installed, and the search "笔记" leaves notes.
TEST(LibraryView, CategoryAndStatusFiltersCombineWithTheSearch) {
    struct Case {
        std::string category;
        std::string status;
        std::string query;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"files", "all", "", {"rename", "notes"}},
        {"capture", "all", "", {"ocr"}},
        {"all", "installed", "", {"rename", "receipt", "notes"}},
        {"all", "available", "", {"ocr"}},
        {"all", "updateAvailable", "", {}},
        {"files", "installed", "笔记", {"notes"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.category + " " + c.status + " " + c.query);
        // Each with… function takes a state and returns the changed one, so the calls nest, and
        // the fresh searchState is built anew for each case.
        AppState state = withSearchText(
            withStatusFilter(withCategoryFilter(searchState("zh-CN"), c.category), c.status),
            c.query);
        EXPECT_EQ(libraryIds(state), c.ids);
        Shown shown = render(state);
        // The counter gives the number of tools left after filtering, and the empty state must
        // appear exactly when that number is zero.
        EXPECT_EQ(shown.text("counter-pill"), std::to_string(c.ids.size()) + " 个工具");
        EXPECT_EQ(shown.first("kl-empty-state") != nullptr, c.ids.empty());
    }

    // The status filter's wider groups: installed takes launching and update, available
    // takes notInstalled.
    AppState state = stateWith(numberedCatalogue(4), RouteName::library);
    // One tool per status at the edge of the groups. t1 is found by both "installed" and
    // "updateAvailable", while t3, which is downloading, belongs to none of the three filters.
    state.runtime.lifecycleStates = {
        stateOf("t0", ToolStatusKind::Launching), stateOf("t1", ToolStatusKind::UpdateAvailable),
        stateOf("t2", ToolStatusKind::NotInstalled), stateOf("t3", ToolStatusKind::Downloading)};
    EXPECT_EQ(libraryIds(withStatusFilter(state, "installed")),
              (std::vector<std::string>{"t0", "t1"}));
    EXPECT_EQ(libraryIds(withStatusFilter(state, "available")), std::vector<std::string>{"t2"});
    EXPECT_EQ(libraryIds(withStatusFilter(state, "updateAvailable")),
              std::vector<std::string>{"t1"});
}

TEST(LibraryView, FilterPanelShowsTheSharedSearchAndBothSegmentControls) {
    // This combination leaves no tools, because ocr is not installed. The filter panel must stay
    // usable in that case, and the check of a tile's name below needs a render of its own without
    // filters.
    AppState state = withStatusFilter(withSearchText(searchState("en-US"), "ocr"), "installed");
    Shown shown = render(state);
    const Element* input = findFirst(shown.root(), [](const Element& e) {
        return e.tag == "input" && e.hasClass("library-search-input");
    });
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(ui::accessibleName(shown.root(), *input), "Search");
    // The text is a property of the input and not an attribute. std::get throws if the property
    // holds another type than a string, which fails the test.
    EXPECT_EQ(std::get<std::string>(*input->prop("value")), "ocr");
    EXPECT_EQ(*input->attr("data-kl-input"), "search");

    // A tile is named by what it shows, then by its primary action.
    Shown all = render(searchState("en-US"));
    const Element* ocr = all.first("kl-tool-tile");
    ASSERT_NE(ocr, nullptr);
    // The parts come in the order name, status, category, primary action. The tool has no
    // lifecycle state, so it reads "Available" and its action is "Install".
    EXPECT_EQ(ui::accessibleName(all.root(), *ocr),
              "Select tool: Screenshot OcR · Available · Capture · Install");

    std::vector<const Element*> groups = findByClass(shown.root(), "filter-row");
    ASSERT_EQ(groups.size(), 2u);
    // Lists the chips of a group in order and marks the active one with a star, so one comparison
    // checks the labels, the order and the selection.
    auto options = [&](const Element& group) {
        std::vector<std::string> out;
        for (const Element* chip : findByClass(group, "filter-chip")) {
            out.push_back(ui::textContent(*chip) + (chip->hasClass("is-active") ? "*" : ""));
        }
        return out;
    };
    EXPECT_EQ(ui::accessibleName(shown.root(), *groups[0]), "Category");
    // The choices are "all" and the categories the catalogue uses, each once: "File tools" appears
    // a single time although two tools have it.
    EXPECT_EQ(options(*groups[0]),
              (std::vector<std::string>{"All categories*", "Capture", "File tools", "Finance"}));
    EXPECT_EQ(*findByClass(*groups[0], "filter-chip")[3]->attr("data-kl-click"),
              "setCategoryFilter");
    EXPECT_EQ(ui::accessibleName(shown.root(), *groups[1]), "Install state");
    EXPECT_EQ(options(*groups[1]),
              (std::vector<std::string>{"All", "Installed*", "Updates", "Available"}));
    // The value sent by the chip labelled "Updates" is the same string that withStatusFilter
    // accepts; the visible label is translated, the value is not.
    EXPECT_EQ(*findByClass(*groups[1], "filter-chip")[2]->attr("data-kl-args"),
              R"({"value":"updateAvailable"})");
}

TEST(LibraryView, TheCounterShowsThePlainIntegerAndTilesKeepPlainIconKeysOnly) {
    AppState state = stateWith(numberedCatalogue(1234), RouteName::library);
    EXPECT_EQ(render(state).text("counter-pill"), "1234 个工具");

    struct Case {
        // iconKey is what the manifest says, keyClass the one colour class expected on the
        // elements, and glyph the key whose drawing is used. The last two can differ: "notes_v2"
        // is a valid class token and keeps its own class, but has no drawing and falls back to
        // "tool".
        std::string iconKey;
        std::string keyClass;
        std::string glyph;
    };
    const Case cases[] = {
        {"screenshot-ocr", "kl-tool-key-screenshot-ocr", "screenshot-ocr"},
        {"receipt-parser", "kl-tool-key-receipt-parser", "receipt-parser"},
        {"notes_v2", "kl-tool-key-notes_v2", "tool"},
        // Not plain class tokens: the generic glyph's colours, never another key's.
        {"batch rename", "kl-tool-key-tool", "tool"},
        {"batch.rename", "kl-tool-key-tool", "tool"},
        {"", "kl-tool-key-tool", "tool"},
        {"ocr\" onclick", "kl-tool-key-tool", "tool"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iconKey);
        AppState one =
            stateWith(catalogueOf({{"x", "X", "X", "files", c.iconKey}}), RouteName::library);
        // Selecting the tool also opens the inspector, so its icon in the tile and the large one
        // in the panel are both checked.
        one.selectedToolId = "x";
        Shown shown = render(one);
        const Element* tile = shown.first("kl-tool-tile");
        const Element* hero = shown.first("kl-inspector-icon");
        ASSERT_TRUE(tile && hero);
        for (const Element* e : {tile, hero}) {
            // Collects all the key classes of the element, because two of them at once would mix
            // the colours of two keys. Searching on from at + 1 moves past the current match. For
            // the last class find(' ') gives npos, and substr cuts the too large length at the end
            // of the string. "a kl-tool-key-tool b" gives "kl-tool-key-tool".
            std::vector<std::string> keyClasses;
            std::string classes = *e->attr("class");
            for (std::size_t at = classes.find("kl-tool-key-"); at != std::string::npos;
                 at = classes.find("kl-tool-key-", at + 1)) {
                keyClasses.push_back(classes.substr(at, classes.find(' ', at) - at));
            }
            EXPECT_EQ(keyClasses, std::vector<std::string>{c.keyClass});
        }
        const Element* use = findFirst(*tile, [](const Element& e) { return e.tag == "use"; });
        // The key goes through the same lookup as the views use, so the test holds when a drawing
        // is renamed but fails when another key's drawing is shown.
        EXPECT_EQ(*use->attr("href"), "#kl-glyph-" + std::string(ui::kit::iconGlyph(c.glyph)));
    }
}

// Covers which task the strip picks: the first active one in list order, and a paused one when no
// task is active. Completed tasks are passed over.
TEST(LibraryView, TheQueueStripFollowsTheFirstActiveTask) {
    AppState state = stateWith(searchCatalogue(), RouteName::library);
    EXPECT_EQ(render(state).first("queue-strip"), nullptr);

    // The completed task stands first and must be skipped. Of the two downloads "new" wins because
    // it comes before "old". Its 130 percent must be shown as 100, in the text and in
    // aria-valuenow.
    state.runtime.downloadTasks = {taskOf("done", "rename", TaskStatusKind::Completed, 100),
                                   taskOf("new", "ocr", TaskStatusKind::Downloading, 130),
                                   taskOf("old", "rename", TaskStatusKind::Downloading, 10)};
    state.runtime.lifecycleStates = {stateOf("ocr", ToolStatusKind::Downloading)};
    Shown shown = render(state);
    ASSERT_NE(shown.first("queue-strip"), nullptr);
    EXPECT_EQ(shown.text("queue-title"), "下载队列");
    EXPECT_EQ(shown.text("queue-meta"), "截图 OcR 识别 · 安装");
    EXPECT_EQ(shown.text("queue-percent"), "100%");
    const Element* track = shown.first("progress-track");
    EXPECT_EQ(*track->attr("aria-valuenow"), "100");
    EXPECT_EQ(ui::accessibleName(shown.root(), *track), "下载进度");

    EXPECT_EQ(shown.text("download-pause-button"), "暂停");

    // A task whose tool left the catalogue is named by its raw id.
    state.runtime.downloadTasks = {taskOf("gone", "retired-tool", TaskStatusKind::Queued)};
    // The kind decides the word after the dot: this task reads "更新", while the one above kept its
    // default kind and read "安装".
    state.runtime.downloadTasks[0].kind = TaskKind::Update;
    EXPECT_EQ(render(state).text("queue-meta"), "retired-tool · 更新");

    // With nothing running, a paused task shows, to be resumed from here.
    state.runtime.downloadTasks = {taskOf("done", "rename", TaskStatusKind::Completed, 100),
                                   taskOf("held", "ocr", TaskStatusKind::Paused, 50)};
    // The paused text is built from the byte counts: 1,000,000 of 4,000,000 bytes give "1.0 MB /
    // 4.0 MB". The task's 50 percent does not match them on purpose of nothing else here, and it
    // does not appear in the text.
    state.runtime.downloadTasks[1].sizeBytes = 4'000'000;
    state.runtime.downloadTasks[1].downloadedBytes = 1'000'000;
    Shown paused = render(state);
    EXPECT_EQ(paused.text("queue-percent"), "已暂停 · 已下载 1.0 MB / 4.0 MB");
    EXPECT_EQ(paused.text("download-pause-button"), "继续");
}

// A grid row is 152 pixels high. The window says which tiles are drawn, and the padding above and
// below stands in for the rows left out, so the scroll height stays that of the full list. Of the
// cases, 120 tools are still drawn whole and 121 are not.
TEST(LibraryView, ALongGridDrawsTheRowsNearTheScreenAndPadsForTheRest) {
    struct Case {
        // The viewport holds the top and bottom of the visible band in pixels and the number of
        // columns. The window holds the first tile, the tile after the last, the padding above,
        // the padding below and whether the list is cut at all.
        std::size_t count;
        GridViewport viewport;
        GridWindow window;
    };
    const Case cases[] = {
        // Short lists are drawn whole, whatever the page reports.
        {3, {}, {0, 3, 0, 0, false}},
        {120, {3000, 3700, 2}, {0, 120, 0, 0, false}},
        // Before the page reports: the first 12 rows of four columns.
        {5000, {}, {0, 48, 0, (1250 - 12) * 152, true}},
        // Rows 10 to 14 on screen, two more on each side.
        {5000, {1520, 2270, 4}, {32, 68, 8 * 152, (1250 - 17) * 152, true}},
        // The top of a list of 5 columns.
        {121, {0, 700, 5}, {0, 35, 0, (25 - 7) * 152, true}},
        // The last row is partly filled; a band past the end shows the last rows.
        {121, {8000, 8700, 5}, {120, 121, 24 * 152, 0, true}},
    };
    // The band 1520 to 2270 with 4 columns: 1520 / 152 is row 10 and 2270 / 152 falls in row 14.
    // Two more rows on each side give rows 8 to 16, so tiles 32 up to 68. Above are 8 rows of
    // padding, and below 1250 - 17 = 1233. With 121 tools in 5 columns there are 25 rows, the last
    // holding one tile.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " tools, band " + std::to_string(c.viewport.start) +
                     "-" + std::to_string(c.viewport.end));
        EXPECT_EQ(gridWindow(c.count, c.viewport), c.window);
    }

    // Renders the fourth case above in full, to check that the window reaches the tiles and the
    // style of the page.
    AppState state =
        withLibraryGrid(stateWith(numberedCatalogue(5000), RouteName::library), {1520, 2270, 4});
    Shown shown = render(state);
    // The counter gives the tools that match, not the 36 tiles that are drawn.
    EXPECT_EQ(shown.text("counter-pill"), "5000 个工具");
    const Element* grid = shown.first("tool-grid");
    ASSERT_NE(grid, nullptr);
    std::vector<std::string> ids = shown.tileIds(*grid);
    // The end of the window is exclusive: 68 - 32 = 36 tiles, the last being t67.
    ASSERT_EQ(ids.size(), 36u);
    EXPECT_EQ(ids.front(), "t32");
    EXPECT_EQ(ids.back(), "t67");
    EXPECT_EQ(*grid->attr("data-kl-viewport"), "library-grid");
    // 8 * 152 = 1216 and 1233 * 152 = 187416. The viewport attribute marks the grid whose position
    // the page reports back.
    EXPECT_EQ(*grid->attr("style"), "padding-top: 1216px; padding-bottom: 187416px");

    // The three demo tools: every tile, nothing to report.
    Shown small = render(withLibraryGrid(searchState("zh-CN"), {1520, 2270, 4}));
    EXPECT_EQ(small.first("tool-grid")->attr("data-kl-viewport"), nullptr);
    EXPECT_EQ(small.first("tool-grid")->attr("style"), nullptr);
    // All tiles are drawn although the band given, from row 10 on, lies far below the end of this
    // list.
    EXPECT_EQ(findByClass(small.root(), "kl-tool-tile").size(), 4u);
}

// --- Tool detail and inspector ---------------------------------------------------------------

std::vector<std::string> buttonsOf(const Element& row) {
    // Describes each button as text/kind, with "/disabled" added when the attribute is present. A
    // button whose arguments have no kind, such as the one that opens the details, ends in the
    // slash: "详情/". The order is that of the screen.
    std::vector<std::string> out;
    for (const Element* b : findByClass(row, "kl-button")) {
        Json args = parseJson(*b->attr("data-kl-args")).value();
        out.push_back(ui::textContent(*b) + "/" + args.value("kind", "") +
                      (b->attr("disabled") ? "/disabled" : ""));
    }
    return out;
}

TEST(ToolDetailView, ShowsTheToolAndOneButtonPerActionOfItsStatus) {
    AppState state = stateWith(searchCatalogue(), RouteName::toolDetail);
    state.route = toolDetailRoute("rename");
    // This status gives the tool both versions, 1.1.0 installed and 1.2.0 latest, so the rows
    // below can show that they are not mixed up.
    ToolLifecycleState installed = stateOf("rename", ToolStatusKind::UpdateAvailable);
    installed.lastStartedAt = "2026-06-08T10:00:00.000Z";
    state.runtime.lifecycleStates = {installed};
    Shown shown = render(state);
    EXPECT_FALSE(ui::findByText(shown.root(), "批量重命名").empty());
    EXPECT_EQ(shown.parts("detail-status-row"), "文件工具|可更新|Kitelane");
    EXPECT_EQ(buttonsOf(*shown.first("tool-action-row")),
              (std::vector<std::string>{"更新/update", "打开/open", "卸载/uninstall"}));
    const Element* update = findByClass(*shown.first("tool-action-row"), "kl-button").at(0);
    EXPECT_TRUE(update->hasClass("kl-button--primary"));
    EXPECT_EQ(*update->attr("data-kl-click"), "toolAction");
    // Compared as parsed JSON, so the order of the keys in the attribute does not matter.
    EXPECT_EQ(parseJson(*update->attr("data-kl-args")).value(),
              Json({{"kind", "update"}, {"toolId", "rename"}}));

    const Element& info = sectionLabelled(shown, "工具信息");
    // Label and value are separate elements whose texts are joined without a space, hence
    // "版本1.2.0".
    std::vector<std::string> rows;
    for (const Element* row : findByClass(info, "metadata-row")) {
        rows.push_back(ui::collapseWhitespace(ui::textContent(*row)));
    }
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "版本1.2.0", "已安装版本1.1.0", "最新版本1.2.0",
                        "最近打开" + ui::texts(ui::Locale::zhCN).date(*installed.lastStartedAt),
                        "发布者Kitelane", "平台Windows", "包大小0.0 MB"}));
    // The text of a section includes its heading, so "权限目录读取" is the heading "权限" followed by the
    // single permission "目录读取".
    EXPECT_EQ(ui::textContent(sectionLabelled(shown, "权限")), "权限目录读取");
    EXPECT_EQ(findByClass(sectionLabelled(shown, "AI 能力"), "capability-row").size(), 1u);
    EXPECT_EQ(ui::textContent(sectionLabelled(shown, "更新日志")), "更新日志首个版本");

    // Never opened, not installed.
    state.runtime.lifecycleStates = {};
    Shown fresh = render(state);
    const Element& freshInfo = sectionLabelled(fresh, "工具信息");
    EXPECT_FALSE(ui::findByText(freshInfo, "未安装").empty());
    EXPECT_FALSE(ui::findByText(freshInfo, "暂无记录").empty());
}

// One failed check is enough for the badge. A pending check does not count as a failure, even
// beside one that passed.
TEST(ToolDetailView, TheDangerBadgeShowsOnlyForAFailedCheck) {
    struct Case {
        CheckState sha256;
        CheckState signature;
        bool danger;
    };
    const Case cases[] = {
        {CheckState::Pending, CheckState::Pending, false},
        {CheckState::Passed, CheckState::Passed, false},
        {CheckState::Passed, CheckState::Pending, false},
        {CheckState::Failed, CheckState::Pending, true},
        {CheckState::Passed, CheckState::Failed, true},
        {CheckState::Failed, CheckState::Failed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(enumText(c.sha256)) + "/" + std::string(enumText(c.signature)));
        AppState state = stateWith(searchCatalogue(), RouteName::toolDetail);
        state.route = toolDetailRoute("ocr");
        // The status is Failed in all cases, also in those that expect no badge. This shows that
        // the badge follows the two checks and not the status.
        ToolLifecycleState s = stateOf("ocr", ToolStatusKind::Failed);
        s.security = {c.sha256, c.signature};
        state.runtime.lifecycleStates = {s};
        Shown shown = render(state);
        std::vector<const Element*> danger = findByClass(shown.root(), "kl-status-badge--danger");
        ASSERT_EQ(danger.size(), c.danger ? 1u : 0u);
        if (c.danger) {
            EXPECT_EQ(ui::textContent(*danger[0]), "安全检查未通过");
        }
    }
}

// The signer of what is installed (from the install receipt), the checks that failed and why,
// in the detail view; the short fingerprint in the inspector.
TEST(ToolDetailView, ShowsWhoSignedTheInstalledVersionAndWhichCheckFailed) {
    // The receipt describes the installed 1.1.0, the version stateOf gives to an installed tool.
    // Both digests have 16 recognisable digits followed by 48 filler digits, the 64 hex digits of
    // a SHA-256, so the shortened form can be told from the full one.
    InstallReceipt receipt;
    receipt.toolId = "rename";
    receipt.version = "1.1.0";
    receipt.packageSha256 = "0123456789abcdef" + std::string(48, 'e');
    receipt.signerKeySha256 = "3fa291c077de4b10" + std::string(48, 'f');
    receipt.signatureAlgorithm = SignatureAlgorithm::Ed25519;
    receipt.verifiedAt = "2026-06-02T08:30:00.000Z";
    struct Case {
        const char* name;
        ToolStatusKind status;
        bool withReceipt;
        SecurityChecks security;
        // The signer section's parts, in order: "rows", "unknown" (no receipt),
        // "sha256" / "signature" (a failed check's explanation).
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {"installed with a receipt", ToolStatusKind::Installed, true, {}, {"rows"}},
        {"installed before receipts", ToolStatusKind::Installed, false, {}, {"unknown"}},
        {"not installed", ToolStatusKind::Available, false, {}, {"unknown"}},
        {"digest failed",
         ToolStatusKind::Failed,
         false,
         {CheckState::Failed, CheckState::Pending},
         {"sha256"}},
        {"signature failed over an installed version",
         ToolStatusKind::Installed,
         true,
         {CheckState::Passed, CheckState::Failed},
         {"signature", "rows"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppState state = stateWith(searchCatalogue(), RouteName::toolDetail);
        state.route = toolDetailRoute("rename");
        // Selecting the same tool as the route shows the inspector beside the detail view, and one
        // render serves to compare the two.
        state.selectedToolId = "rename";
        ToolLifecycleState lifecycle = stateOf("rename", c.status);
        lifecycle.security = c.security;
        state.runtime.lifecycleStates = {lifecycle};
        if (c.withReceipt) {
            state.receipts = withReceipt(state.receipts, "rename", receipt);
        }
        Shown shown = render(state);
        const Element& section = sectionLabelled(shown, "签名者");
        std::vector<std::string> parts;
        for (const Element& child :
             findByClass(section, "signer-body").front()->resolved().children) {
            // A child with neither of the two known classes counts as "checks", so an unexpected
            // new block in this section would also appear under that name.
            parts.push_back(child.hasClass("signer-list")      ? "rows"
                            : child.hasClass("signer-unknown") ? "unknown"
                                                               : "checks");
        }
        // Turns the expected parts into blocks: failed checks next to each other share one block,
        // so {"signature", "rows"} becomes {"checks", "rows"}. Which check failed is tested below
        // by its text.
        std::vector<std::string> expected;
        for (const std::string& part : c.parts) {
            std::string kind = part == "sha256" || part == "signature" ? "checks" : part;
            if (expected.empty() || expected.back() != kind) {
                expected.push_back(kind);
            }
        }
        EXPECT_EQ(parts, expected);
        std::string checks;
        // The texts of the failed checks are joined into one string, and each expected explanation
        // is then looked up in it.
        for (const Element* check : findByClass(section, "failed-check")) {
            checks += ui::textContent(*check);
        }
        for (const std::string& part : c.parts) {
            if (part == "sha256") {
                EXPECT_NE(checks.find("SHA-256 摘要与工具列表不符"), std::string::npos);
            } else if (part == "signature") {
                EXPECT_NE(checks.find("发布者签名未能通过受信任密钥的校验"), std::string::npos);
            }
        }
        const Element* inspectorSigner = shown.first("inspector-signer");
        // Without a receipt there is no signer to name. The detail view says so or explains the
        // failed check, the inspector leaves the part out, and the receipt's rows below are not
        // checked.
        if (!c.withReceipt) {
            EXPECT_EQ(inspectorSigner, nullptr);
            continue;
        }
        std::vector<std::string> rows;
        for (const Element* row : findByClass(section, "metadata-row")) {
            rows.push_back(ui::collapseWhitespace(ui::textContent(*row)));
        }
        // The fingerprints show their first 16 digits in groups of four. The label of the copy
        // button belongs to the row's text, hence "复制指纹" after the digits.
        EXPECT_EQ(rows, (std::vector<std::string>{
                            "签名算法Ed25519", "签名密钥指纹3fa2 91c0 77de 4b10复制指纹",
                            "安装包摘要0123 4567 89ab cdef",
                            "校验时间" + ui::texts(ui::Locale::zhCN).date(receipt.verifiedAt)}));
        const Element* shortForm = findByClass(section, "fingerprint-short").front();
        // The short form is for reading only; the tooltip and the copy button must carry all 64
        // digits, since a comparison with a shortened fingerprint would prove less.
        EXPECT_EQ(*shortForm->attr("title"), receipt.signerKeySha256);
        const Element* copy = findByClass(section, "copy-fingerprint").front();
        EXPECT_EQ(*copy->attr("data-kl-copy"), receipt.signerKeySha256);
        ASSERT_NE(inspectorSigner, nullptr);
        std::vector<std::string> inspectorRows;
        for (const Element* row : findByClass(*inspectorSigner, "metadata-row")) {
            inspectorRows.push_back(ui::collapseWhitespace(ui::textContent(*row)));
        }
        EXPECT_EQ(inspectorRows, rows) << "the inspector shows the same signer";
    }
}

TEST(ToolDetailView, DuringAnInstallTheTaskButtonsAreDisabledButTheInspectorsIsNot) {
    AppState state = stateWith(searchCatalogue(), RouteName::toolDetail);
    state.route = toolDetailRoute("rename");
    // A failed tool with a fresh task still running: its Retry would start a second task.
    state.runtime.lifecycleStates = {stateOf("rename", ToolStatusKind::Failed)};
    state.runtime.downloadTasks = {taskOf("t", "rename", TaskStatusKind::Downloading, 40)};
    Shown shown = render(state);
    // The disabled button keeps its kind: retrying a failed tool is an "install" under another
    // label.
    EXPECT_EQ(buttonsOf(*shown.first("tool-action-row")),
              std::vector<std::string>{"重试/install/disabled"});
    EXPECT_EQ(buttonsOf(*shown.first("kl-inspector-actions")),
              (std::vector<std::string>{"重试/install", "详情/"}));

    // Once the tool itself is downloading, the button leads to the downloads view. It starts no
    // task, so it stays enabled while one runs.
    state.runtime.lifecycleStates = {stateOf("rename", ToolStatusKind::Downloading)};
    Shown downloading = render(state);
    EXPECT_EQ(buttonsOf(*downloading.first("tool-action-row")),
              std::vector<std::string>{"查看下载/viewDownloads"});

    // The library shows the queue strip with the task's percentage meanwhile.
    state.route = Route{RouteName::library, {}};
    EXPECT_EQ(render(state).text("queue-percent"), "40%");
}

// Gives a kept version the receipt fields the views read, the tool and the version, and the disk
// space it takes. The other receipt fields keep their defaults.
KeptVersion keptAt(const std::string& toolId, const std::string& version, std::uint64_t bytes) {
    KeptVersion kept;
    kept.receipt.toolId = toolId;
    kept.receipt.version = version;
    kept.bytes = bytes;
    return kept;
}

// Rolling back is offered between opening and uninstalling. A running task removes the button
// altogether, while "Open" and "Uninstall" remain and stay enabled.
TEST(ToolDetailView, OffersTheKeptVersionBeforeUninstallWhileTheToolIsIdle) {
    AppState state = stateWith(searchCatalogue(), RouteName::toolDetail, "en-US");
    state.route = toolDetailRoute("rename");
    // The kept versions are a shared map keyed by tool id and are const, so a change means putting
    // a new map into the state.
    state.keptVersions = std::make_shared<const KeptVersions>(
        KeptVersions{{"rename", keptAt("rename", "1.0.0", 9)}});
    struct Case {
        ToolStatusKind status;
        bool activeTask;
        std::vector<std::string> buttons;
    };
    const Case cases[] = {
        {ToolStatusKind::Installed,
         false,
         {"Open/open", "Roll back to 1.0.0/rollBack", "Uninstall/uninstall"}},
        {ToolStatusKind::UpdateAvailable,
         false,
         {"Update/update", "Open/open", "Roll back to 1.0.0/rollBack", "Uninstall/uninstall"}},
        {ToolStatusKind::Installed, true, {"Open/open", "Uninstall/uninstall"}},
        {ToolStatusKind::Uninstalling, false, {"View Activity/viewActivity"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(enumText(c.status)) + (c.activeTask ? " with a task" : ""));
        // The state is shared by the cases, so both the lifecycle state and the tasks are set anew
        // each time; a task left from the case before would hide the rollback button.
        state.runtime.lifecycleStates = {stateOf("rename", c.status)};
        state.runtime.downloadTasks.clear();
        if (c.activeTask) {
            state.runtime.downloadTasks = {taskOf("t", "rename", TaskStatusKind::Downloading)};
        }
        EXPECT_EQ(buttonsOf(*render(state).first("tool-action-row")), c.buttons);
    }
    // Nothing kept: nothing offered; the other language names the version too.
    state.runtime.lifecycleStates = {stateOf("rename", ToolStatusKind::Installed)};
    state.settings.locale = "zh-CN";
    EXPECT_EQ(buttonsOf(*render(state).first("tool-action-row")),
              (std::vector<std::string>{"打开/open", "回退到 1.0.0/rollBack", "卸载/uninstall"}));
    state.keptVersions = noKeptVersions();
    EXPECT_EQ(buttonsOf(*render(state).first("tool-action-row")),
              (std::vector<std::string>{"打开/open", "卸载/uninstall"}));
}

TEST(SettingsView, ShowsTheDiskTheKeptVersionsTakeAndCanFreeIt) {
    AppState state = stateWith(emptyCatalogue(), RouteName::settings, "en-US");
    Shown none = render(state);
    const Element& storage = sectionLabelled(none, "Storage");
    // The row's text runs together as label, description and button: "Kept versions", "No earlier
    // versions are kept" and "Free space".
    EXPECT_EQ(
        ui::collapseWhitespace(ui::textContent(*findByClass(storage, "kl-setting-row").at(0))),
        "Kept versionsNo earlier versions are keptFree space");
    // With nothing to free the button is present but disabled. attr returns a pointer, so this
    // tests that the attribute exists, not its value.
    EXPECT_TRUE(findByClass(storage, "settings-free-kept").at(0)->attr("disabled"));

    // 1,500,000 and 2,000,000 bytes add up to 3,500,000, shown as "3.5 MB". The line sums over all
    // tools and also counts them.
    state.keptVersions = std::make_shared<const KeptVersions>(
        KeptVersions{{"ocr", keptAt("ocr", "1.1.0", 1'500'000)},
                     {"rename", keptAt("rename", "1.0.0", 2'000'000)}});
    for (auto [locale, line] :
         {std::pair{"en-US", "2 kept · 3.5 MB"}, std::pair{"zh-CN", "已保留 2 个 · 3.5 MB"}}) {
        state.settings.locale = locale;
        Shown shown = render(state);
        const Element* button = shown.first("settings-free-kept");
        EXPECT_EQ(
            ui::textContent(
                *findByClass(*shown.first("settings-kept-row"), "kl-setting-description").at(0)),
            line);
        EXPECT_FALSE(button->attr("disabled"));
        EXPECT_EQ(*button->attr("data-kl-click"), "freeKeptVersions");
    }
}

TEST(Inspector, ShowsTheSelectedToolBesideAnyViewWithItsPrimaryActionAndDetails) {
    // The settings route has no tool of its own, so the panel can only come from selectedToolId.
    AppState state = stateWith(searchCatalogue(), RouteName::settings);
    state.selectedToolId = "receipt";
    state.runtime.lifecycleStates = {stateOf("receipt", ToolStatusKind::Installed)};
    Shown shown = render(state);
    const Element* panel = shown.first("kl-inspector-panel");
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(shown.text("kl-inspector-status"), "已安装");
    EXPECT_TRUE(shown.first("kl-inspector-status")->hasClass("status-installed"));
    EXPECT_EQ(shown.text("kl-inspector-description"), "按规则批量改名");
    std::vector<std::string> rows;
    for (const Element* row : findByClass(*panel, "metadata-row")) {
        rows.push_back(ui::textContent(*row));
    }
    // The version is the installed 1.1.0 and not the latest 1.2.0. There are no signer rows
    // because the state has no receipt for this tool.
    EXPECT_EQ(rows, (std::vector<std::string>{"版本1.1.0", "发布者Kitelane", "平台Windows",
                                              "包大小0.0 MB"}));
    EXPECT_EQ(ui::textContent(*findByClass(*panel, "inspector-section").at(0)), "权限目录读取");
    EXPECT_EQ(buttonsOf(*shown.first("kl-inspector-actions")),
              (std::vector<std::string>{"打开/open", "详情/"}));
    const Element* details = findFirst(
        *panel, [](const Element& e) { return e.tag == "button" && ui::textContent(e) == "详情"; });
    ASSERT_NE(details, nullptr);
    // The button carries both the route and the tool id, which the detail view needs to know what
    // to show.
    EXPECT_EQ(parseJson(*details->attr("data-kl-args")).value(),
              Json({{"route", "toolDetail"}, {"toolId", "receipt"}}));

    // A tool without a display name has no hero.
    AppState nameless = stateWith(catalogueOf({{"x", "", "", "files"}}), RouteName::home);
    nameless.selectedToolId = "x";
    Shown bare = render(nameless);
    EXPECT_NE(bare.first("kl-inspector-panel"), nullptr);
    EXPECT_EQ(bare.first("kl-inspector-hero"), nullptr);
}

// --- Downloads -------------------------------------------------------------------------------

TEST(DownloadsView, EachTaskIsAProgressRowThatShowsItsStatus) {
    AppState state = stateWith(searchCatalogue(), RouteName::downloads);
    Shown empty = render(state);
    EXPECT_EQ(empty.first("download-list"), nullptr);
    EXPECT_FALSE(ui::findByText(empty.root(), "暂无下载任务").empty());

    struct Case {
        // One row is expected for each task. The other members say what that row must show, and
        // idle marks a finished or failed task, drawn without a bar.
        DownloadTask task;
        std::string icon;
        std::optional<std::string> bar;  // aria-valuenow; none: no bar
        std::string status;
        bool idle;
        std::string button;  // the pause or resume button's text; empty: none
    };
    // 12,345,678 bytes are shown as "12.3 MB". The retry counts keep their defaults, which read as
    // "重试 0/2" below.
    DownloadTask big = taskOf("big", "rename", TaskStatusKind::Queued);
    big.sizeBytes = 12345678;
    DownloadTask checking = taskOf("sha", "ocr", TaskStatusKind::VerifyingSha256, 100);
    // A maximum of zero reads as "无重试" whatever the count says, so the count of 1 must not show up
    // as "1/0".
    checking.retryCount = 1;
    checking.maxRetries = 0;
    DownloadTask held = taskOf("held", "ocr", TaskStatusKind::Paused, 60);
    // 1,200,000 of 2,000,000 bytes is the 60 percent given to the task, so the bar and the text
    // agree.
    held.sizeBytes = 2'000'000;
    held.downloadedBytes = 1'200'000;
    const Case cases[] = {
        {big, "download", "0", "0%", false, "暂停"},
        {checking, "download", "100", "100%", false, ""},
        {taskOf("done", "ocr", TaskStatusKind::Completed, 100), "check", std::nullopt, "已完成",
         true, ""},
        {taskOf("bad", "ocr", TaskStatusKind::Failed, 40), "danger", std::nullopt, "失败", true,
         ""},
        // A paused task keeps its bar and says how far it got.
        {held, "idle", "60", "已下载 1.2 MB / 2.0 MB", false, "继续"},
    };
    for (const Case& c : cases) {
        // All tasks go into one state in the order of the cases, and the rows must keep it:
        // rows[i] is compared with cases[i].
        state.runtime.downloadTasks.push_back(c.task);
    }
    Shown shown = render(state);
    std::vector<const Element*> rows = findByClass(shown.root(), "kl-progress-row");
    ASSERT_EQ(rows.size(), std::size(cases));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.task.id);
        const Element& row = *rows[i];
        EXPECT_EQ(row.hasClass("is-idle"), c.idle);
        const Element* use = findFirst(row, [](const Element& e) { return e.tag == "use"; });
        EXPECT_EQ(*use->attr("href"), "#kl-glyph-" + std::string(ui::kit::iconGlyph(c.icon)));
        std::vector<const Element*> bars = findByClass(row, "kl-progress-track");
        // Counted before the access below, so a missing bar ends the test with a message instead
        // of reading from an empty list.
        ASSERT_EQ(bars.size(), c.bar ? 1u : 0u);
        if (c.bar) {
            EXPECT_EQ(*bars[0]->attr("aria-valuenow"), *c.bar);
            EXPECT_EQ(ui::accessibleName(shown.root(), *bars[0]), "下载进度");
        }
        EXPECT_EQ(ui::textContent(*findByClass(row, "kl-progress-status").at(0)), c.status);
        std::vector<const Element*> buttons = findByClass(row, "download-pause-button");
        // A task that is verifying its package has a bar but no button: it can no longer be
        // paused. Finished and failed tasks have none either.
        ASSERT_EQ(buttons.size(), c.button.empty() ? 0u : 1u);
        if (!c.button.empty()) {
            EXPECT_EQ(ui::textContent(*buttons[0]), c.button);
            // The action is derived from the expected label: "继续" must resume, and the only other
            // label, "暂停", must pause. The task id shows that the button acts on its own row.
            EXPECT_EQ(*buttons[0]->attr("data-kl-click"),
                      c.button == "继续" ? "resumeDownload" : "pauseDownload");
            EXPECT_EQ(parseJson(*buttons[0]->attr("data-kl-args")).value(),
                      (Json{{"taskId", c.task.id}}));
        }
    }
    auto description = [&](std::size_t i) {
        return ui::textContent(*findByClass(*rows[i], "kl-progress-description").at(0));
    };
    EXPECT_EQ(ui::textContent(*findByClass(*rows[0], "kl-progress-title").at(0)),
              "批量重命名 · 安装");
    // The parts are the stage, the size and the retries, in this order.
    EXPECT_EQ(description(0), "排队中 · 大小 12.3 MB · 重试 0/2");
    EXPECT_EQ(description(1), "检查安装包 · 大小 0.0 MB · 无重试");

    // A task whose tool left the catalogue is titled by its raw id.
    state.runtime.downloadTasks = {taskOf("x", "retired-tool", TaskStatusKind::Completed)};
    EXPECT_EQ(render(state).text("kl-progress-title"), "retired-tool · 安装");
}

// --- Settings --------------------------------------------------------------------------------

TEST(SettingsView, TheBadgeTurnsSavedOnceLoadedAndTheSegmentsShowTheChoices) {
    AppState state = stateWith(emptyCatalogue(), RouteName::settings, "en-US");
    Shown loading = render(state);
    EXPECT_EQ(loading.text("settings-state-badge"), "Loading");
    EXPECT_NE(loading.first("kl-status-badge--quiet"), nullptr);

    // Until the saved settings are loaded the badge reads "Loading"; this flag alone turns it to
    // "Saved".
    state.localStateLoaded = true;
    state.settings.themeMode = "system";
    Shown shown = render(state);
    EXPECT_EQ(shown.text("settings-state-badge"), "Saved");
    EXPECT_TRUE(shown.first("settings-state-badge")->hasClass("kl-status-badge--accent"));
    std::vector<const Element*> rows =
        findByClass(sectionLabelled(shown, "General preferences"), "kl-setting-row");
    // The second row is the theme, and the indices below depend on that order.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(ui::textContent(*findByClass(*rows[1], "kl-setting-description").at(0)),
              "Follow system");
    std::vector<const Element*> themes = findByClass(*rows[1], "settings-segment-option");
    ASSERT_EQ(themes.size(), 2u);
    EXPECT_EQ(ui::textContent(*themes[0]), "Enterprise light");
    EXPECT_FALSE(themes[0]->hasClass("is-active"));
    EXPECT_TRUE(themes[1]->hasClass("is-active"));
    EXPECT_EQ(*themes[0]->attr("data-kl-click"), "setTheme");
    // The theme is also passed to the page as an attribute of the document. The check takes the
    // last entry, so an attribute added after it would break the test.
    EXPECT_EQ(shown.screen.documentAttributes.back(),
              (std::pair<std::string, std::string>{"data-theme", "system"}));

    // The download limits: how many at once (2 unless chosen) and the shared cap.
    std::vector<const Element*> limits =
        findByClass(sectionLabelled(shown, "Downloads"), "kl-setting-row");
    ASSERT_EQ(limits.size(), 2u);
    std::vector<const Element*> counts = findByClass(*limits[0], "settings-segment-option");
    ASSERT_EQ(counts.size(), 5u);
    EXPECT_TRUE(counts[1]->hasClass("is-active"));
    EXPECT_EQ(*counts[1]->attr("data-kl-click"), "setParallelDownloads");
    // The speed limits count in steps of 1024, so 1024 * 1024 bytes is the choice "1 MB/s", unlike
    // the file sizes, which use millions of bytes. The value must equal a choice exactly for this
    // option to be marked.
    state.settings.downloadSpeedLimitBytesPerSecond = 1024 * 1024;
    // A Shown is a snapshot of the state it was rendered from, so the changed limit needs a new
    // render.
    Shown capped = render(state);
    std::vector<const Element*> caps =
        findByClass(*findByClass(sectionLabelled(capped, "Downloads"), "kl-setting-row").at(1),
                    "settings-segment-option");
    std::vector<std::string> capTexts;
    std::vector<bool> capActive;
    for (const Element* cap : caps) {
        capTexts.push_back(ui::textContent(*cap));
        capActive.push_back(cap->hasClass("is-active"));
    }
    EXPECT_EQ(capTexts, (std::vector<std::string>{"No cap", "512 KB/s", "1 MB/s", "5 MB/s"}));
    EXPECT_EQ(capActive, (std::vector<bool>{false, false, true, false}));

    // The language switch of the row and of the top strip press the same option.
    std::vector<const Element*> languages = findByClass(shown.root(), "language-button");
    // Two languages in two places make four buttons. With the locale en-US the "EN" button is
    // active in both places and the other two are not.
    ASSERT_EQ(languages.size(), 4u);
    for (const Element* option : languages) {
        EXPECT_EQ(option->hasClass("is-active"), ui::textContent(*option) == "EN");
    }
}

}  // namespace
}  // namespace kl
