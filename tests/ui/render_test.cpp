/*
 * Builds small element trees and checks how they are written as HTML, compared, patched, memoised
 * and searched. The main path is applied(): two trees go through diff, JSON text and applyPatch,
 * and the result must match the second tree under sameDocument. Fixed cases pin the exact
 * operations for a change, while seeded random pairs put the same round trip through many more
 * shapes. Trees with shared subtrees take that path too, to show that sharing changes neither what
 * is read nor what is sent. Each test builds its own trees, so the tests depend on no order.
 */
#include <gtest/gtest.h>

#include "tests/ui/random_tree.h"
#include "ui/render/element.h"
#include "ui/render/html.h"
#include "ui/render/memo.h"
#include "ui/render/patch.h"
#include "ui/render/query.h"

namespace kl::ui {
namespace {

TEST(ElementBuilder, KeepsTextNodesAsAParserWouldReadThem) {
    // Adjacent text joins into one node: "a", the empty string and the text node "b" become "ab".
    // The element ends that run, so "c" starts a new node. Patch paths are child indexes, so a
    // split the parser would not make would shift every later index on the page.
    Element e = el("p").addText("a").addText("").add(textNode("b")).add(el("b")).addText("c");
    ASSERT_EQ(e.children.size(), 3u);
    EXPECT_EQ(e.children[0].text, "ab");
    EXPECT_EQ(e.children[1].tag, "b");
    EXPECT_EQ(e.children[2].text, "c");
    EXPECT_EQ(textContent(e), "abc");
}

TEST(ElementBuilder, ClassesAttributesAndProperties) {
    // cls() adds to the class list, splitting on spaces and dropping the extra ones, while
    // setAttr() and setProp() overwrite an earlier value of the same name. A false condition to
    // cls() or flag() adds nothing.
    Element e = el("input")
                    .cls("kl-input")
                    .cls("  has-error  is-x ")
                    .cls("is-off", false)
                    .setAttr("type", "text")
                    .setAttr("type", "email")
                    .flag("disabled")
                    .flag("readonly", false)
                    .setProp("value", std::string("a"))
                    .setProp("value", std::string("b"));
    EXPECT_EQ(*e.attr("class"), "kl-input has-error is-x");
    EXPECT_TRUE(e.hasClass("has-error"));
    // Classes match as whole words, so the prefix of "has-error" does not count.
    EXPECT_FALSE(e.hasClass("has"));
    EXPECT_FALSE(e.hasClass("is-off"));
    EXPECT_EQ(*e.attr("type"), "email");
    // The three are class, type and disabled. The value is held as a property, and readonly was
    // never added.
    EXPECT_EQ(e.attrs.size(), 3u);
    EXPECT_NE(e.attr("disabled"), nullptr);
    EXPECT_EQ(e.attr("readonly"), nullptr);
    EXPECT_EQ(std::get<std::string>(*e.prop("value")), "b");
}

TEST(HtmlSerialiser, EscapesTextFromOutside) {
    struct Case {
        Element node;
        const char* html;
    };
    // Text escapes the angle brackets and the ampersand but keeps quotes; attribute values escape
    // both kinds of quote as well. A bad tag name drops the whole element, and a void element such
    // as br drops its children. Properties become markup: value turns into an attribute on an
    // input but into content on a textarea, and a false checked writes nothing. The textarea
    // newline is doubled because an HTML parser swallows the first one after the opening tag.
    const Case cases[] = {
        {el("p").addText("<script>alert('x')</script> & \"q\""),
         "<p>&lt;script&gt;alert('x')&lt;/script&gt; &amp; \"q\"</p>"},
        {el("div").setAttr("title", "\"><img src=x onerror=alert(1)>&'"),
         "<div title=\"&quot;&gt;&lt;img src=x onerror=alert(1)&gt;&amp;&#39;\"></div>"},
        {el("span").setAttr("data-kl-args", R"({"id":"a/b"})"),
         "<span data-kl-args=\"{&quot;id&quot;:&quot;a/b&quot;}\"></span>"},
        {el("p").addText("中文 · 文本"), "<p>中文 · 文本</p>"},
        // Names that are not plain names are left out, never written raw.
        {el("div").setAttr("onclick=\"x\" a", "1").setAttr("ok", "2"), "<div ok=\"2\"></div>"},
        {el("img onerror=x"), ""},
        {el("br").addText("lost"), "<br>"},
        {el("input").setAttr("type", "text").setProp("value", std::string("<v>\"")),
         "<input type=\"text\" value=\"&lt;v&gt;&quot;\">"},
        {el("input").setAttr("type", "checkbox").setProp("checked", true),
         "<input type=\"checkbox\" checked=\"\">"},
        {el("input").setAttr("type", "checkbox").setProp("checked", false),
         "<input type=\"checkbox\">"},
        {el("textarea").setProp("value", std::string("</textarea><b>")),
         "<textarea>&lt;/textarea&gt;&lt;b&gt;</textarea>"},
        {el("textarea").setProp("value", std::string("\nfirst")), "<textarea>\n\nfirst</textarea>"},
        {el("button").flag("disabled").add(el("svg").add(el("use").setAttr("href", "#i"))),
         "<button disabled=\"\"><svg><use href=\"#i\"></use></svg></button>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toHtml(c.node), c.html);
    }
}

// Applies the JSON form of diff(a, b) to a copy of a, as the page script would.
Element applied(const Element& a, const Element& b) {
    Patch patch = diff(a, b);
    // Through text, as the batch travels to the page.
    auto ops = parseJson(toJsonText(patchToJson(patch)));
    // EXPECT is used here because the fatal ASSERT macros can only return from a void function,
    // and this helper returns a tree.
    EXPECT_TRUE(ops.ok());
    // The patch works on a copy, so callers can still print or diff the first tree after a
    // failure.
    Element page = a;
    auto done = applyPatch(page, ops.value());
    EXPECT_TRUE(done.ok()) << (done.ok() ? "" : done.error());
    return page;
}

TEST(Diff, EmitsTheSmallEditForCommonChanges) {
    // The key lets the diff recognise an item after it moves, whatever its text is. It is not
    // sent: the expected insert below holds only the tag and the children.
    auto item = [](const char* key, const char* text) {
        return el("li").setKey(key).addText(text);
    };
    struct Case {
        const char* name;
        Element before;
        Element after;
        const char* ops;
    };
    // A path lists child indexes from the root, so [] is the root and [0,0] is the first child of
    // the first child. Operations run in order and later paths count from the tree as already
    // changed: in the moved and updated case, "b" goes from 1 to 0 first, so its text is then
    // found at [0,0]. A null property value means reset.
    const Case cases[] = {
        {"nothing changed", el("ul").add(item("a", "A")), el("ul").add(item("a", "A")), "[]"},
        {"text", el("p").addText("1%"), el("p").addText("2%"), R"([["setText",[0],"2%"]])"},
        {"attribute set and removed", el("div").setAttr("class", "a").setAttr("title", "t"),
         el("div").setAttr("class", "b"),
         R"([["removeAttr",[],"title"],["setAttr",[],"class","b"]])"},
        {"property set and reset", el("input").setProp("value", std::string("old")),
         el("input").setProp("checked", true),
         R"([["setProp",[],"value",null],["setProp",[],"checked",true]])"},
        {"keyed move to the front",
         el("ul").add(item("a", "A")).add(item("b", "B")).add(item("c", "C")),
         el("ul").add(item("c", "C")).add(item("a", "A")).add(item("b", "B")),
         R"([["move",[],2,0]])"},
        {"keyed removal in the middle",
         el("ul").add(item("a", "A")).add(item("b", "B")).add(item("c", "C")),
         el("ul").add(item("a", "A")).add(item("c", "C")), R"([["remove",[1]]])"},
        {"keyed insertion", el("ul").add(item("a", "A")).add(item("c", "C")),
         el("ul").add(item("a", "A")).add(item("b", "B")).add(item("c", "C")),
         R"([["insert",[],1,{"t":"li","c":["B"]}]])"},
        {"a moved child is also updated", el("ul").add(item("a", "A")).add(item("b", "B")),
         el("ul").add(item("b", "B2")).add(item("a", "A")),
         R"([["move",[],1,0],["setText",[0,0],"B2"]])"},
        {"tag change replaces", el("div").add(el("span").addText("x")),
         el("div").add(el("b").addText("x")), R"([["replace",[0],{"t":"b","c":["x"]}]])"},
        {"root replaced", el("div"), el("section"), R"([["replace",[],{"t":"section"}]])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Patch patch = diff(c.before, c.after);
        // Comparing the JSON text fixes the order of the operations too, such as removals of
        // attributes before settings. The next check shows that the same operations really lead to
        // the second tree.
        EXPECT_EQ(toJsonText(patchToJson(patch)), c.ops);
        EXPECT_TRUE(sameDocument(applied(c.before, c.after), c.after));
    }
}

TEST(Diff, AppliedToTheFirstTreeGivesTheSecondForRandomPairs) {
    // The fixed seed makes each run produce the same pairs, so the pair number in a failure
    // message is enough to find it again.
    testing::TreeGenerator gen(20260608);
    for (int i = 0; i < 1500; ++i) {
        Element a = gen.tree();
        // Every fourth pair is two unrelated trees, 375 of the 1500, which forces large rewrites.
        // The others are mutations of the first tree, where the diff has to find small edits.
        Element b = i % 4 == 0 ? gen.tree() : gen.mutate(a);
        Element page = applied(a, b);
        ASSERT_TRUE(sameDocument(page, b))
            << "pair " << i << "\nbefore: " << toHtml(a) << "\nafter:  " << toHtml(b)
            << "\npatch:  " << toJsonText(patchToJson(diff(a, b))) << "\ngot:    " << toHtml(page);
        // Diffing a tree against itself sends nothing.
        ASSERT_TRUE(diff(b, b).empty()) << "pair " << i;
    }
}

// Replaces every third element child by a reference to a shared copy of it, as memoised
// view parts appear in a tree.
void shareSome(Element& node, int& counter) {
    // The counter is passed by reference and runs on through all levels and siblings, so "third"
    // is counted over the whole tree and not per parent. Text nodes are skipped without being
    // counted, and the root itself is never replaced.
    for (Element& child : node.children) {
        if (child.isText()) {
            continue;
        }
        // Children go first, so a part that becomes shared may already hold shared parts, which
        // gives nested sharing as well.
        shareSome(child, counter);
        if (++counter % 3 == 0) {
            child = sharedNode(std::make_shared<const Element>(child));
        }
    }
}

TEST(SharedSubtrees, ReadLikeTheirContentEverywhere) {
    testing::TreeGenerator gen(77);
    for (int i = 0; i < 300; ++i) {
        Element a = gen.tree();
        Element b = gen.mutate(a);
        // These copies are taken before any sharing and serve as the reference for every
        // comparison below.
        Element plainA = a;
        Element plainB = b;
        // Starting at i varies which nodes are shared from round to round, and running on from a
        // into b shifts the choice between the trees. With i = 0 and four elements below the root
        // of a, its third is shared, and then the second in b, at count 6.
        int counter = i;
        shareSome(a, counter);
        shareSome(b, counter);
        ASSERT_EQ(a, plainA);
        ASSERT_EQ(toHtml(a), toHtml(plainA));
        ASSERT_EQ(toJsonText(nodeToJson(b)), toJsonText(nodeToJson(plainB)));
        ASSERT_EQ(textContent(b), textContent(plainB));
        Element page = applied(a, b);
        ASSERT_TRUE(sameDocument(page, plainB)) << "pair " << i;
    }
}

TEST(SharedSubtrees, TheSameSubtreeIsNotVisitedAndBuildersCopyBeforeChanging) {
    auto part = std::make_shared<const Element>(el("li").setKey("a").addText("A"));
    Element before = el("ul").add(sharedNode(part));
    Element after = el("ul").add(sharedNode(part));
    // Both trees hold the same pointer.
    EXPECT_TRUE(diff(before, after).empty());
    EXPECT_EQ(after.children[0].key, "a");
    EXPECT_EQ(after.children[0].attr("class"), nullptr);
    EXPECT_EQ(findByText(after, "A").size(), 1u);

    Element changed = sharedNode(part);
    // Calling a builder on a shared node first takes its own copy of the content and lets go of
    // the pointer, keeping the key. Other trees may hold the same part, so a change in place would
    // show up in all of them.
    changed.cls("is-active").addText("!");
    EXPECT_EQ(changed.shared, nullptr);
    EXPECT_EQ(changed.key, "a");
    EXPECT_EQ(toHtml(changed), "<li class=\"is-active\">A!</li>");
    EXPECT_EQ(toHtml(*part), "<li>A</li>") << "the shared part is never changed";
}

TEST(Memo, ReusesPartsWhileTheirInputsAreEqual) {
    // The pair holds the inputs a part was built from. A get() with the same key and equal inputs
    // returns the stored part without calling the builder.
    Memo<std::pair<std::string, int>> memo;
    int builds = 0;
    auto part = [&](const std::string& key, const std::string& name, int count) {
        return memo.get(key, std::pair<std::string, int>(name, count), [&] {
            ++builds;
            return el("span").addText(name + std::to_string(count));
        });
    };
    Element first = part("x", "a", 1);
    // sweep() marks the end of one render: entries not asked for since the previous sweep are
    // dropped, so it must come after all parts have been drawn.
    memo.sweep();
    Element again = part("x", "a", 1);
    EXPECT_EQ(builds, 1);
    // The pointer itself has to be the same, not just the content, for the diff to be able to skip
    // the part.
    EXPECT_EQ(first.shared, again.shared);
    EXPECT_EQ(again.key, "x");
    EXPECT_TRUE(diff(el("p").add(first), el("p").add(again)).empty());

    Element changed = part("x", "a", 2);
    EXPECT_EQ(builds, 2);
    EXPECT_NE(changed.shared, first.shared);
    EXPECT_EQ(textContent(changed), "a2");
    // "y" is the third build. Both keys were drawn since the last sweep, so both survive the next
    // one; the round after it draws only "x", which is reused, and the count stays at three.
    part("y", "b", 1);
    memo.sweep();
    EXPECT_EQ(memo.size(), 2u);
    // A render that no longer draws "y" lets it go.
    part("x", "a", 2);
    memo.sweep();
    EXPECT_EQ(memo.size(), 1u);
    EXPECT_EQ(builds, 3);
}

TEST(ApplyPatch, RefusesOperationsThatDoNotFitTheTree) {
    // The valid paths here are [] for the div, [0] for the span, [0,0] for its text and [1] for
    // the input. The cases use missing nodes, an index past the children, the wrong kind of node,
    // a value or property that is not accepted, malformed nodes and an unknown operation.
    const Element base = el("div").add(el("span").addText("t")).add(el("input"));
    const char* bad[] = {
        R"([["remove",[5]]])",
        R"([["remove",[]]])",
        R"([["setText",[0],"x"]])",
        R"([["setText",[0,0,0],"x"]])",
        R"([["setAttr",[0,0],"class","x"]])",
        R"([["insert",[],3,"x"]])",
        R"([["insert",[1,0],0,"x"]])",
        R"([["move",[],0,2]])",
        R"([["setProp",[1],"value",3]])",
        R"([["setProp",[1],"innerHTML","<b>x</b>"]])",
        R"([["insert",[],0,{"a":[]}]])",
        R"([["replace",[0],{"t":"b","a":[["class"]]}]])",
        R"([["explode",[]]])",
        R"([["remove",[-1]]])",
        R"({"op":"remove"})",
    };
    for (const char* text : bad) {
        // Each case starts from a fresh copy, so whatever a refused patch did to the tree cannot
        // affect the next one.
        Element page = base;
        auto ops = parseJson(text);
        // The text must be valid JSON, so that the refusal comes from applyPatch and not from the
        // parser.
        ASSERT_TRUE(ops.ok()) << text;
        EXPECT_FALSE(applyPatch(page, ops.value()).ok()) << text;
    }
}

// A small view with the shapes the queries must handle.
Element queryFixture() {
    // Each way of naming an element appears once: aria-label, the element's own text, title where
    // the only text is hidden, a label with "for", a label around its input, and aria-labelledby.
    return el("div").add(
        {el("nav")
             .setAttr("aria-label", "主导航")
             .add({
                 el("button")
                     .cls("kl-dock-item is-active")
                     .setAttr("aria-current", "page")
                     .add({
                         el("svg").setAttr("aria-hidden", "true"),
                         el("span").cls("kl-dock-label").addText("首页"),
                     }),
                 el("button")
                     .cls("kl-dock-item")
                     .setAttr("title", "工具库")
                     .add(el("span").setAttr("aria-hidden", "true").addText("x")),
             }),
         el("label").setAttr("for", "q").addText("Search tools"),
         el("input").setAttr("id", "q").setAttr("type", "search"),
         el("label").add({el("input").setAttr("type", "checkbox"), el("span").addText("Remember")}),
         el("h2").setAttr("id", "h").addText("  Library \n title "),
         el("section").setAttr("aria-labelledby", "h").add(el("p").addText("Library title"))});
}

TEST(TreeQueries, FindByClassRoleLabelAndText) {
    const Element root = queryFixture();
    EXPECT_EQ(findByClass(root, "kl-dock-item").size(), 2u);
    EXPECT_EQ(findByClass(root, "is-active").size(), 1u);
    // None of these elements sets a role attribute, so the roles follow from the tag, the input
    // type and, for the section, its having a name.
    EXPECT_EQ(findByRole(root, "button").size(), 2u);
    EXPECT_EQ(findByRole(root, "navigation").size(), 1u);
    EXPECT_EQ(findByRole(root, "searchbox").size(), 1u);
    EXPECT_EQ(findByRole(root, "region").size(), 1u);

    struct Case {
        const char* label;
        const char* tag;
    };
    const Case labelled[] = {
        {"主导航", "nav"},         {"首页", "button"},    {"工具库", "button"},
        {"Search tools", "input"}, {"Remember", "input"}, {"Library title", "section"},
    };
    for (const Case& c : labelled) {
        auto found = findByLabel(root, c.label);
        // The fatal check has to come first, because back() on an empty vector is undefined. Only
        // the last match is compared, so a lookup may return others before it.
        ASSERT_FALSE(found.empty()) << c.label;
        EXPECT_EQ(found.back()->tag, c.tag) << c.label;
    }
    // The heading and the paragraph both read "Library title"; the innermost elements win.
    auto byText = findByText(root, "Library title");
    // The heading's text is "  Library \n title ", so runs of white space count as one space and
    // the ends are trimmed. The section has the same text as its paragraph but is left out because
    // the paragraph lies deeper.
    ASSERT_EQ(byText.size(), 2u);
    EXPECT_EQ(byText[0]->tag, "h2");
    EXPECT_EQ(byText[1]->tag, "p");
    EXPECT_TRUE(findByText(root, "nothing").empty());
}

}  // namespace
}  // namespace kl::ui
