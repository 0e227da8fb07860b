/*
 * Draws element trees from one seeded random engine. tree() builds from the root down, with
 * fillChildren() and container() calling each other until a depth limit, while mutate() copies a
 * tree, edits the copy in place and normalises it at the end. Every draw advances the same engine,
 * so a result depends on the seed and on all calls made before it, including those to below() and
 * chance(). Adding or moving a draw therefore changes the trees that follow.
 */
#pragma once

// Random element trees for the diff's property tests, in C++ and in the page script: a
// tree, and a second one made from it by random edits (so that keys, moves and small
// changes are common) or drawn afresh. Only markup that an HTML parser reads back as
// written: no nested buttons, no text right inside void elements.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ui/render/element.h"

namespace kl::ui::testing {

class TreeGenerator {
public:
    // Within one build, the same seed and the same calls repeat a failing case. Another standard
    // library may shuffle differently.
    explicit TreeGenerator(std::uint64_t seed) : m_rng(seed) {}

    Element tree() {
        Element root = el("div");
        root.setAttr("class", "root");
        fillChildren(root, 0);
        return root;
    }

    // A tree made from `base` by random edits, normalised like builder output.
    Element mutate(const Element& base) {
        // Edits go to a copy, so the caller still has the old tree to compare with the new one.
        Element out = base;
        mutateNode(out, 0);
        // Has to follow the edits: a shuffle or a removal can bring two texts together, and an
        // inserted key can repeat a sibling's.
        normalise(out);
        return out;
    }

    // Gives 0 to n - 1. For n = 0 it gives 0 and draws nothing, which avoids a division by zero
    // but is no valid index, so callers check for empty lists first.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : m_rng() % n; }
    // chance(30) holds for 0 to 29 out of 0 to 99, so 0 means never and 100 means always.
    bool chance(int percent) { return static_cast<int>(m_rng() % 100) < percent; }

private:
    const std::string& pick(const std::vector<std::string>& pool) {
        return pool[below(pool.size())];
    }

    // Many of these texts change if escaping or whitespace handling is wrong: markup, an entity, a
    // lone space, a double space, quotes.
    std::string randomText() {
        static const std::vector<std::string> kTexts = {"x",
                                                        "hello",
                                                        "<b>&amp;</b>",
                                                        " ",
                                                        "中文 · 文本",
                                                        "line\nbreak",
                                                        "\"quoted\" 'too'",
                                                        "a  b",
                                                        "42%",
                                                        "</div><script>alert(1)</script>"};
        return pick(kTexts);
    }

    // A single-line input drops line breaks from its value, so its values have none.
    static std::string singleLine(std::string text) {
        std::erase(text, '\n');
        return text;
    }

    std::string randomAttrValue() {
        static const std::vector<std::string> kValues = {
            "a", "b c", "<&>\"'", "中文", "", "kl-button kl-button--primary", "{\"id\":\"a/b\"}"};
        return pick(kValues);
    }

    // Adds up to two attributes, and both draws may pick the same name. The type attribute is not
    // in the list, so this cannot turn a checkbox into a text field.
    void randomAttrs(Element& e) {
        static const std::vector<std::string> kNames = {
            "class", "id", "title", "data-kl-click", "aria-label", "aria-hidden", "hidden"};
        std::size_t n = below(3);
        for (std::size_t i = 0; i < n; ++i) {
            e.setAttr(pick(kNames), randomAttrValue());
        }
    }

    // Draws 3 and 4 both reach the default, so two leaves in five are text on average.
    Element leaf() {
        switch (below(5)) {
            case 0: {
                Element input = el("input");
                if (chance(50)) {
                    input.setAttr("type", "checkbox");
                    input.setProp("checked", chance(50));
                } else {
                    input.setAttr("type", "text");
                    input.setProp("value", singleLine(randomText()));
                }
                randomAttrs(input);
                return input;
            }
            case 1: {
                Element area = el("textarea");
                // A text area's content is its value; a value that starts with a newline
                // checks the serialiser's extra newline.
                area.setProp("value", chance(30) ? "\n" + randomText() : randomText());
                randomAttrs(area);
                return area;
            }
            case 2: {
                Element button = el("button");
                randomAttrs(button);
                button.addText(randomText());
                if (chance(40)) {
                    button.add(el("span").addText(randomText()));
                }
                return button;
            }
            default:
                return textNode(randomText());
        }
    }

    void fillChildren(Element& parent, int depth) {
        // Up to five children, or up to two at depth 4.
        std::size_t n = depth > 3 ? below(3) : below(6);
        bool keyed = chance(40);
        std::vector<int> keys(10);
        for (int i = 0; i < 10; ++i) {
            keys[static_cast<std::size_t>(i)] = i;
        }
        // At most five siblings take keys from ten shuffled ones, so keys come in random order
        // without repeats.
        std::shuffle(keys.begin(), keys.end(), m_rng);
        for (std::size_t i = 0; i < n; ++i) {
            // At depth 4 only leaves are drawn, which ends the recursion through container().
            Element child = depth < 4 && chance(55) ? container(depth + 1) : leaf();
            if (keyed && !child.isText()) {
                child.setKey("k" + std::to_string(keys[i % keys.size()]));
            }
            parent.add(std::move(child));
        }
    }

    Element container(int depth) {
        static const std::vector<std::string> kTags = {"div", "span", "section"};
        Element e = el(pick(kTags));
        randomAttrs(e);
        fillChildren(e, depth);
        return e;
    }

    // A button is left out although it has children: mutateNode() edits those in place but does
    // not add, remove or reorder them.
    bool canHoldChildren(const Element& e) const {
        return !e.isText() && e.tag != "input" && e.tag != "textarea" && e.tag != "button";
    }

    // Works from the top down and visits the children last, so a child inserted or moved here may
    // be edited again in the same pass.
    void mutateNode(Element& e, int depth) {
        if (e.isText()) {
            if (chance(25)) {
                e.text = randomText();
            }
            return;
        }
        if (chance(15)) {
            randomAttrs(e);
        }
        if (!e.attrs.empty() && chance(15)) {
            e.attrs.erase(e.attrs.begin() + static_cast<std::ptrdiff_t>(below(e.attrs.size())));
        }
        if (!e.props.empty() && chance(25)) {
            // The new value keeps the old one's type: a bool flips, a string is drawn again.
            auto& prop = e.props[below(e.props.size())];
            if (std::holds_alternative<bool>(prop.second)) {
                prop.second = !std::get<bool>(prop.second);
            } else {
                prop.second = e.tag == "input" ? singleLine(randomText()) : randomText();
            }
        }
        if (!e.props.empty() && chance(5)) {
            e.props.clear();
        }
        if (!canHoldChildren(e)) {
            if (e.tag == "button") {
                for (Element& child : e.children) {
                    mutateNode(child, depth + 1);
                }
            }
            return;
        }
        auto& kids = e.children;
        if (!kids.empty() && chance(30)) {
            std::shuffle(kids.begin(), kids.end(), m_rng);
        }
        if (!kids.empty() && chance(25)) {
            kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(below(kids.size())));
        }
        if (chance(25)) {
            Element fresh = depth < 4 && chance(50) ? container(depth + 1) : leaf();
            if (!fresh.isText() && chance(50)) {
                fresh.setKey("n" + std::to_string(below(20)));
            }
            // The + 1 lets the new child go after the last one, and makes position 0 valid in an
            // empty list.
            kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(below(kids.size() + 1)),
                        std::move(fresh));
        }
        if (!kids.empty() && chance(8)) {
            Element& victim = kids[below(kids.size())];
            if (!victim.isText() && canHoldChildren(victim)) {
                // Key, attributes and children stay while the tag changes, so the diff meets an
                // element with the same key but another tag.
                victim.tag = victim.tag == "div" ? "section" : "div";
            }
        }
        for (Element& child : kids) {
            mutateNode(child, depth + 1);
        }
    }

    // Joins neighbouring text nodes, drops empty ones and makes keys unique among siblings.
    static void normalise(Element& e) {
        if (e.isText()) {
            return;
        }
        // The loop itself neither joins texts nor drops empty ones; that rests on add(), so the
        // children are taken out and added again.
        std::vector<Element> kids = std::move(e.children);
        e.children.clear();
        std::vector<std::string> seen;
        for (Element& child : kids) {
            normalise(child);
            if (!child.key.empty()) {
                // The first sibling keeps a repeated key and later ones lose theirs: n3, n3
                // becomes n3 and no key.
                if (std::find(seen.begin(), seen.end(), child.key) != seen.end()) {
                    child.key.clear();
                } else {
                    seen.push_back(child.key);
                }
            }
            e.add(std::move(child));
        }
    }

    std::mt19937_64 m_rng;
};

}  // namespace kl::ui::testing
