/*
 * Checks the kit's builders by the element trees they return: a test builds a component from its
 * options, finds parts of it by label, role, class or child position, and compares their
 * attributes, with no browser involved. Actions come back as data-kl-* attributes whose arguments
 * are JSON text, so the tests parse them before comparing. The last test works differently: it
 * gathers the class names found in one large tree and searches the style sheets in the source
 * folder for a rule for each. The tests share no state and can run in any order.
 */
#include "ui/kit/kit.h"

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "ui/render/html.h"
#include "ui/render/query.h"

namespace kl::ui::kit {
namespace {

// Returns the link of the first child of an icon's svg, with its leading #, as in
// "#kl-glyph-download". It relies on icon() putting the use element first.
std::string useTarget(const Element& svg) {
    return *svg.children.at(0).attr("href");
}

// Keys and glyph names are separate sets that can look alike: the key "refresh" shows rotate-cw,
// while refresh-cw belongs to the key "update". Keys may share a glyph, as "tool" and
// "batch-rename" do.
TEST(Icons, KeysShowTheirGlyphsAndUnknownKeysTheFallback) {
    struct Case {
        const char* key;
        const char* glyph;
    };
    const Case cases[] = {
        {"home", "house"},
        {"library", "layout-grid"},
        {"refresh", "rotate-cw"},
        {"update", "refresh-cw"},
        {"downloads", "download"},
        {"tool", "file-pen-line"},
        {"batch-rename", "file-pen-line"},
        {"screenshot-ocr", "scan-text"},
        {"warning", "triangle-alert"},
        {"no-such-key", "file-text"},
        {"", "file-text"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(iconGlyph(c.key), c.glyph) << c.key;
    }
}

// Holds the key table and the embedded symbols together from both sides: a glyph without a symbol
// fails in the loop, and a symbol that no key can show fails the count after it.
TEST(Icons, EveryGlyphAKeyCanShowIsEmbeddedOnce) {
    std::string symbols(iconSymbols());
    // The fallback is put in by hand, so it counts even when no key maps to it. The set merges
    // keys that share a glyph.
    std::set<std::string> glyphs{"file-text"};
    for (const IconGlyph& entry : iconKeys()) {
        glyphs.emplace(entry.glyph);
    }
    for (const std::string& glyph : glyphs) {
        // The closing quote ends the name: without it, a search for "file" would also match
        // "file-text".
        std::string id = "<symbol id=\"kl-glyph-" + glyph + "\"";
        auto first = symbols.find(id);
        // This has to stop the test: with npos, the next search would start at npos + 1, which
        // wraps to 0.
        ASSERT_NE(first, std::string::npos) << glyph;
        EXPECT_EQ(symbols.find(id, first + 1), std::string::npos) << glyph;
    }
    // Only those: the icon set is large and the page needs a handful.
    std::regex symbol("<symbol ");
    auto count = std::distance(std::sregex_iterator(symbols.begin(), symbols.end(), symbol),
                               std::sregex_iterator());
    // Each expected glyph was found exactly once above, so equal counts leave no room for another
    // symbol.
    EXPECT_EQ(static_cast<std::size_t>(count), glyphs.size());
    // Drawing attributes are left to the icon that uses a symbol.
    EXPECT_EQ(symbols.find("stroke-width"), std::string::npos);
}

// Compares the whole markup, so attribute order and number format count as well: 2.2 must come out
// as 2.2, and the extra class follows kl-icon. With aria-hidden set, the icon gives no name to
// assistive technology, so the element around it must have one.
TEST(Icons, AreDecorativeSvgElementsOfTheGivenSizeAndStroke) {
    Element i = icon("refresh", 16, 2.2, "extra");
    EXPECT_EQ(toHtml(i),
              "<svg class=\"kl-icon extra\" width=\"16\" height=\"16\" stroke-width=\"2.2\" "
              "aria-hidden=\"true\" focusable=\"false\"><use href=\"#kl-glyph-rotate-cw\"></use>"
              "</svg>");
}

TEST(Buttons, VariantsIconsAndState) {
    struct Case {
        ButtonVariant variant;
        const char* modifier;
    };
    for (Case c : {Case{ButtonVariant::primary, "kl-button--primary"},
                   Case{ButtonVariant::secondary, "kl-button--secondary"},
                   Case{ButtonVariant::danger, "kl-button--danger"},
                   Case{ButtonVariant::text, "kl-button--text"}}) {
        Element b = button({.label = "安装", .variant = c.variant});
        EXPECT_TRUE(b.hasClass("kl-button"));
        EXPECT_TRUE(b.hasClass(c.modifier));
    }
    // The quote inside the id checks that arguments survive being written as JSON into an
    // attribute and parsed back.
    Element root = el("div").add(
        button({.label = "Install",
                .variant = ButtonVariant::primary,
                .iconKey = "download",
                .disabled = true,
                .action = {"run-tool-action", Json{{"kind", "install"}, {"id", "a\"b"}}}}));
    auto found = findByLabel(root, "Install");
    ASSERT_EQ(found.size(), 1u);
    const Element& b = *found[0];
    // HTML treats a button without a type as a submit button, so inside a form a click would
    // submit it.
    EXPECT_EQ(*b.attr("type"), "button");
    // For a boolean attribute its presence is what counts, so the value is not compared.
    EXPECT_NE(b.attr("disabled"), nullptr);
    EXPECT_EQ(*b.attr("data-kl-click"), "run-tool-action");
    EXPECT_EQ(parseJson(*b.attr("data-kl-args")).value(),
              (Json{{"kind", "install"}, {"id", "a\"b"}}));
    auto slot = findByClass(b, "kl-button-icon");
    ASSERT_EQ(slot.size(), 1u);
    EXPECT_EQ(useTarget(slot[0]->children.at(0)), "#kl-glyph-download");
    // Without an icon key the slot is left out too, so no empty box takes up room beside the
    // label.
    EXPECT_TRUE(findByClass(button({.label = "x"}), "kl-button-icon").empty());
}

// One label has to serve twice: as the name by which the element is found and as the title, which
// browsers show as a tooltip.
TEST(Buttons, IconButtonsAndDockItemsAreNamedByTheirLabel) {
    Element root = el("div").add(
        {iconButton({.label = "同步", .iconKey = "refresh", .iconStroke = 2.2, .action = {"sync"}}),
         dockItem({.label = "工具库", .iconKey = "library", .active = true}),
         dockItem({.label = "首页", .iconKey = "home"})});
    const Element* sync = findByLabel(root, "同步").at(0);
    EXPECT_EQ(*sync->attr("title"), "同步");
    EXPECT_TRUE(sync->hasClass("kl-icon-button"));
    const Element* library = findByLabel(root, "工具库").at(0);
    EXPECT_TRUE(library->hasClass("is-active"));
    EXPECT_EQ(*library->attr("aria-current"), "page");
    EXPECT_EQ(*library->attr("title"), "工具库");
    const Element* home = findByLabel(root, "首页").at(0);
    EXPECT_FALSE(home->hasClass("is-active"));
    // An inactive item has no aria-current at all, rather than one with the value false.
    EXPECT_EQ(home->attr("aria-current"), nullptr);
}

// The visible button only opens the picker. The action, its arguments and the limits sit on the
// hidden input beside it, and the test reads the two by position: button first, input second.
TEST(FilePicker, AButtonOpensAFileInputThatReportsTheFilesWithItsLimits) {
    const FileLimits limits{"image/png,image/jpeg,image/webp,image/gif", 5242880, 3};
    // Both states go through the same checks, because disabling has to reach the button and the
    // input alike.
    for (bool disabled : {false, true}) {
        Element picker =
            filePickerButton({.button = {.label = "添加图片",
                                         .iconKey = "upload",
                                         .disabled = disabled,
                                         .action = {"add-images", Json{{"draft", "new"}}}},
                              .limits = limits,
                              .multiple = true});
        const Element& b = picker.children.at(0);
        const Element& input = picker.children.at(1);
        EXPECT_EQ(b.tag, "button");
        // The action's name has moved to data-kl-files on the input. A click handler here would
        // run it before a file is chosen.
        EXPECT_EQ(b.attr("data-kl-click"), nullptr);
        EXPECT_NE(b.attr("data-kl-pick"), nullptr);
        EXPECT_EQ(b.attr("disabled") != nullptr, disabled);
        EXPECT_EQ(*input.attr("type"), "file");
        EXPECT_NE(input.attr("hidden"), nullptr);
        EXPECT_EQ(input.attr("disabled") != nullptr, disabled);
        EXPECT_EQ(*input.attr("data-kl-files"), "add-images");
        // The browser's file dialog reads accept; data-kl-accept repeats the same list next to the
        // size and count limits.
        EXPECT_EQ(*input.attr("accept"), limits.accept);
        EXPECT_EQ(*input.attr("data-kl-accept"), limits.accept);
        // Limits are written as plain decimal digits: 5 * 1024 * 1024 bytes is 5242880, without
        // separators or a unit.
        EXPECT_EQ(*input.attr("data-kl-max-bytes"), "5242880");
        EXPECT_EQ(*input.attr("data-kl-max-files"), "3");
        EXPECT_NE(input.attr("multiple"), nullptr);
        EXPECT_EQ(parseJson(*input.attr("data-kl-args")).value(), (Json{{"draft", "new"}}));
    }
}

// The options share one action name and differ in their arguments: each reports its own value, so
// "en-US" gives {"value": "en-US"}. The third field of an option says whether it is pressed.
TEST(SegmentControl, MarksThePressedOptionAndReportsItsValue) {
    Element group = segmentControl({.groupLabel = "语言切换",
                                    .options = {{"zh-CN", "中", true}, {"en-US", "EN", false}},
                                    .action = "set-locale",
                                    .extraClass = "language-switch",
                                    .optionClass = "language-button"});
    EXPECT_EQ(*group.attr("role"), "group");
    EXPECT_EQ(*group.attr("aria-label"), "语言切换");
    EXPECT_TRUE(group.hasClass("kl-segment-control"));
    EXPECT_TRUE(group.hasClass("language-switch"));
    auto options = findByClass(group, "kl-segment-option");
    ASSERT_EQ(options.size(), 2u);
    EXPECT_TRUE(options[0]->hasClass("is-active"));
    EXPECT_TRUE(options[0]->hasClass("language-button"));
    EXPECT_EQ(*options[0]->attr("aria-pressed"), "true");
    // The unpressed option must say false outright: without aria-pressed it would be an ordinary
    // button and not a toggle.
    EXPECT_EQ(*options[1]->attr("aria-pressed"), "false");
    // Options are keyed by their value, not by position or by the text shown.
    EXPECT_EQ(options[1]->key, "en-US");
    EXPECT_EQ(parseJson(*options[1]->attr("data-kl-args")).value(), (Json{{"value", "en-US"}}));
    EXPECT_EQ(textContent(*options[1]), "EN");
}

// One form holds both shapes of the field: the first gives no rows and becomes a single-line
// input, the second gives rows = 6 and becomes a textarea.
TEST(TextField, InvalidStateValueAndTextArea) {
    Element root = el("form").add({textField({.id = "email",
                                              .label = "邮箱",
                                              .value = "a@b",
                                              .placeholder = "name@example.com",
                                              .type = "email",
                                              .autocomplete = "email",
                                              .invalid = true,
                                              .describedBy = "auth-error",
                                              .input = {"edit-email"},
                                              .enter = {"submit"}}),
                                   textField({.label = "反馈内容",
                                              .value = "line\nline",
                                              .rows = 6,
                                              .input = {"edit", Json{{"field", "content"}}},
                                              .paste = {"paste", Json{{"target", "ticket"}}}})});
    const Element* email = findByLabel(root, "邮箱").at(0);
    EXPECT_EQ(email->tag, "input");
    EXPECT_EQ(*email->attr("type"), "email");
    EXPECT_EQ(*email->attr("aria-invalid"), "true");
    EXPECT_EQ(*email->attr("aria-describedby"), "auth-error");
    EXPECT_EQ(*email->attr("data-kl-input"), "edit-email");
    EXPECT_EQ(*email->attr("data-kl-enter"), "submit");
    // In HTML the value attribute only supplies the starting text, while the current text lives in
    // the property, so the builder has to set the property.
    EXPECT_EQ(std::get<std::string>(*email->prop("value")), "a@b");
    EXPECT_EQ(email->attr("value"), nullptr) << "the value is a live property";
    // Two fields are in the form and one is invalid, so exactly one match shows that the other is
    // not marked.
    EXPECT_EQ(findByClass(root, "has-error").size(), 1u);

    const Element* content = findByLabel(root, "反馈内容").at(0);
    EXPECT_EQ(content->tag, "textarea");
    EXPECT_TRUE(content->hasClass("kl-textarea"));
    EXPECT_EQ(*content->attr("rows"), "6");
    EXPECT_EQ(content->attr("data-kl-enter"), nullptr) << "Enter makes a new line";
    EXPECT_EQ(*content->attr("data-kl-paste"), "paste");
    // Both actions find their arguments: the text's field and the pasted images' target.
    EXPECT_EQ(*content->attr("data-kl-input"), "edit");
    // An element has a single data-kl-args, so the arguments of input and paste are merged into
    // one object. The merge keeps both because their keys differ; with a shared key only one value
    // could remain.
    EXPECT_EQ(parseJson(*content->attr("data-kl-args")).value(),
              (Json{{"field", "content"}, {"target", "ticket"}}));
}

// Takes one set of options through three states: closed, open, and open with a value that no
// option has. Each step changes the same variable, so the order of the steps matters.
TEST(Dropdown, ShowsTheChosenLabelAndListsOptionsOnlyWhileOpen) {
    DropdownOptions options{.id = "type",
                            .label = "反馈类型",
                            .options = {{"usage_issue", "使用问题"}, {"other", "其他"}},
                            .value = "other",
                            .placeholder = "—",
                            .toggle = {"toggle-type"},
                            .choose = "choose-type",
                            .dismiss = {"close-type"}};
    Element closed = dropdown(options);
    EXPECT_TRUE(findByRole(closed, "listbox").empty());
    // A closed list has nothing to dismiss, so the action may appear only while the list is open.
    EXPECT_EQ(closed.attr("data-kl-dismiss"), nullptr);
    const Element* trigger = findByClass(closed, "kl-dropdown-trigger").at(0);
    // The name joins the field's label and the chosen option's label: the value "other" is read
    // out as 其他, not as the raw value.
    EXPECT_EQ(accessibleName(closed, *trigger), "反馈类型 其他");
    EXPECT_EQ(*trigger->attr("aria-expanded"), "false");

    options.open = true;
    Element open = dropdown(options);
    EXPECT_EQ(*open.attr("data-kl-dismiss"), "close-type");
    auto items = findByRole(open, "option");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_FALSE(items[0]->hasClass("is-selected"));
    EXPECT_TRUE(items[1]->hasClass("is-selected"));
    EXPECT_EQ(*items[1]->attr("aria-selected"), "true");
    // Checked on the option that is not selected: its argument is its own value, neither its label
    // nor the current choice.
    EXPECT_EQ(parseJson(*items[0]->attr("data-kl-args")).value(), (Json{{"value", "usage_issue"}}));
    EXPECT_TRUE(findByClass(open, "kl-dropdown-trigger").at(0)->hasClass("is-open"));

    // No option has this value, so the placeholder stands in for a label. The list is still open
    // here, which does not affect the checks below.
    options.value = "gone";
    Element placeholder = dropdown(options);
    const Element* value = findByClass(placeholder, "kl-dropdown-value").at(0);
    EXPECT_TRUE(value->hasClass("is-placeholder"));
    EXPECT_EQ(textContent(*value), "—");
}

TEST(Checkbox, CarriesItsStateAsAProperty) {
    Element box = checkbox({.label = "记住密码", .checked = true, .change = {"remember"}});
    // The label leads to the input itself, not to the box around it, so state and action can be
    // read from the result.
    const Element* input = findByLabel(box, "记住密码").at(0);
    EXPECT_EQ(*input->attr("type"), "checkbox");
    // As with a text field's value, the checked attribute only sets the starting state, so the
    // current one is held as a property.
    EXPECT_EQ(std::get<bool>(*input->prop("checked")), true);
    EXPECT_EQ(*input->attr("data-kl-change"), "remember");
    EXPECT_EQ(findByClass(box, "kl-checkbox-box").size(), 1u);
}

// The expected text covers range and format: 130 becomes 100 and -5 becomes 0, 12.5 keeps its
// fraction, and whole numbers are written without one.
TEST(ProgressTrack, ClampsItsValue) {
    struct Case {
        double value;
        const char* now;
    };
    // NaN needs its own case: its comparisons with both limits are false, so an ordinary clamp
    // would let it through into the attribute and the style.
    for (Case c : {Case{42, "42"}, Case{130, "100"}, Case{-5, "0"}, Case{0, "0"}, Case{100, "100"},
                   Case{12.5, "12.5"}, Case{std::nan(""), "0"}}) {
        Element track = progressTrack(c.value, "下载进度");
        EXPECT_EQ(*track.attr("aria-valuenow"), c.now) << c.value;
        // The width uses the same clamped text as aria-valuenow, so the bar that is seen and the
        // value that is announced agree.
        EXPECT_EQ(*track.children.at(0).attr("style"), "width: " + std::string(c.now) + "%");
        EXPECT_EQ(roleOf(track), "progressbar");
        EXPECT_EQ(accessibleName(track, track), "下载进度");
    }
    EXPECT_TRUE(progressTrack(1, "x", "progress-track").hasClass("progress-track"));
}

TEST(ProgressRow, IdleRowsHaveNoBar) {
    Element busy = progressRow({.title = "OCR",
                                .iconKey = "download",
                                .value = 40,
                                .progressLabel = "下载进度",
                                .status = "40%"});
    // This row gets no value and no progress label, and must then have no bar at all, rather than
    // one standing at 0.
    Element idle = progressRow({.title = "OCR", .status = "已完成"});
    EXPECT_EQ(findByRole(busy, "progressbar").size(), 1u);
    EXPECT_FALSE(busy.hasClass("is-idle"));
    EXPECT_TRUE(findByRole(idle, "progressbar").empty());
    EXPECT_TRUE(idle.hasClass("is-idle"));
}

// The raw icon key holds a space, a quote and angle brackets. Used in a class name as it is, the
// space alone would split it into two classes.
TEST(ToolTile, ClassesNameAndPressedState) {
    Element tile = toolTile({.name = "截图识别",
                             .glyphKey = "tool",
                             .rawIconKey = "evil key\"><x",
                             .meta = "可安装 · 截图识别",
                             .accessibleName = "选择工具: 截图识别 · 安装",
                             .statusTone = "available",
                             .compact = true,
                             .active = true,
                             .action = {"select-tool", Json{{"id", "ocr"}}}});
    EXPECT_TRUE(tile.hasClass("kl-tool-tile"));
    // A key that is no plain class token gets the generic glyph's colours.
    EXPECT_TRUE(tile.hasClass("kl-tool-key-tool"));
    // Replacing each odd character by a dash would give this name. It must be absent too: the key
    // is dropped as a whole, not repaired.
    EXPECT_FALSE(tile.hasClass("kl-tool-key-evil-key---x"));
    EXPECT_TRUE(tile.hasClass("status-available"));
    EXPECT_TRUE(tile.hasClass("is-compact"));
    EXPECT_TRUE(tile.hasClass("is-active"));
    EXPECT_EQ(*tile.attr("aria-pressed"), "true");
    // The accessible name is the text given for it, which says more than the visible tool name
    // checked next.
    EXPECT_EQ(accessibleName(tile, tile), "选择工具: 截图识别 · 安装");
    EXPECT_EQ(textContent(*findByClass(tile, "kl-tool-name").at(0)), "截图识别");
    // The glyph follows glyphKey: "tool" gives file-pen-line, whereas an unknown key such as the
    // raw one would end at the file-text fallback.
    EXPECT_EQ(useTarget(findByClass(tile, "kl-tool-icon").at(0)->children.at(0)),
              "#kl-glyph-file-pen-line");
    EXPECT_EQ(findByClass(tile, "kl-status-dot").size(), 1u);
}

// An empty paragraph would still be found by its role, so zero matches show that an omitted part
// produces no element at all.
TEST(EmptyState, LeavesOutWhatIsNotGiven) {
    Element bare = emptyState({.title = "未选择工具"});
    EXPECT_EQ(findByRole(bare, "heading").size(), 1u);
    EXPECT_TRUE(findByRole(bare, "paragraph").empty());
    EXPECT_TRUE(findByRole(bare, "button").empty());
    // The action here is a finished element made by button(), not an action name with arguments as
    // in the other builders.
    Element full =
        emptyState({.title = "t", .description = "d", .action = button({.label = "返回工具库"})});
    EXPECT_EQ(findByRole(full, "paragraph").size(), 1u);
    EXPECT_EQ(findByLabel(full, "返回工具库").size(), 1u);
}

// Every kit style name the builders produce has a rule in the style sheets.
TEST(KitStyles, EveryKitClassTheBuildersUseIsStyled) {
    // The sheets are joined into one text, so it does not matter which of them holds a rule.
    std::string css;
    for (const char* file : {"ui/style/tokens.css", "ui/style/kit.css"}) {
        std::ifstream in(std::string(KL_SOURCE_DIR) + "/" + file);
        // Stops at a sheet that cannot be opened; going on would report its classes one by one as
        // having no rule.
        ASSERT_TRUE(in) << file;
        std::stringstream text;
        text << in.rdbuf();
        css += text.str();
    }
    // Only what is built here gets checked. Some classes appear in certain states alone, hence the
    // calls with invalid, rows, open and compact. A new builder, or a new state with its own
    // class, has to be added to this list, or its style names go unchecked.
    Element all = el("div").add({
        button({.label = "b", .iconKey = "check"}),
        iconButton({.label = "i", .iconKey = "refresh"}),
        dockItem({.label = "d", .iconKey = "home"}),
        segmentControl({.options = {{"a", "A", true}}}),
        textField({.label = "t", .invalid = true}),
        textField({.label = "t", .rows = 3}),
        searchField({.label = "s"}),
        dropdown({.id = "x", .label = "l", .options = {{"a", "A"}}, .value = "a", .open = true}),
        checkbox({.label = "c"}),
        statusBadge(BadgeTone::warning, "w", "warning"),
        progressRow({.title = "p", .iconKey = "download", .value = 1, .status = "1%"}),
        toolTile({.name = "n",
                  .glyphKey = "tool",
                  .rawIconKey = "batch-rename",
                  .statusTone = "installed",
                  .compact = true}),
        inspectorPanel("p", {inspectorHero({.glyphKey = "tool",
                                            .rawIconKey = "receipt-parser",
                                            .statusTone = "update",
                                            .statusIconKey = "update",
                                            .statusLabel = "s",
                                            .title = "t"}),
                             inspectorDescription("d"), inspectorActions({})}),
        settingRow("l", "d", el("span")),
        emptyState({.title = "e"}),
    });
    std::set<std::string> classes;
    // The predicate accepts every element, so classes on nested parts are gathered along with
    // those on the outer ones.
    for (const Element* node : findAll(all, [](const Element&) { return true; })) {
        if (const std::string* names = node->attr("class")) {
            std::istringstream words(*names);
            std::string word;
            while (words >> word) {
                // Names without the prefix, such as is-active or status-installed, are left out
                // and need no rule for this test.
                if (word.starts_with("kl-")) {
                    classes.insert(word);
                }
            }
        }
    }
    // Guards against passing on nothing: with an empty set the loop below would check no name and
    // still succeed.
    ASSERT_GT(classes.size(), 30u);
    for (const std::string& name : classes) {
        // The lookahead marks the end of the name. For kl-button, ".kl-button:hover" counts as a
        // rule, but ".kl-button--primary" does not, because a dash follows. Names go into the
        // pattern unescaped, which works for letters, digits and dashes.
        std::regex rule("\\." + name + "(?![A-Za-z0-9_-])");
        EXPECT_TRUE(std::regex_search(css, rule)) << "no rule for ." << name;
    }
}

}  // namespace
}  // namespace kl::ui::kit
