#pragma once

// The element tree that views return. A node is either an element (a tag with ordered
// attributes, live properties and children) or a text node (an empty tag and its text).
// Children of a list carry keys so that the diff can follow them when they move.
//
// Properties are the live state of form controls that attributes do not track once the
// user has touched the control: `value` (text) of inputs and text areas, `checked` of
// check boxes, `selected` of options, `indeterminate`. Views set them with setProp(), never
// as attributes; the page refuses any other property.
//
// Builders keep a tree normalised the way an HTML parser would read it back: no empty
// text nodes and no two text nodes side by side. Paths in patches depend on it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kl::ui {

using PropValue = std::variant<bool, std::string>;

struct Element {
    std::string tag;   // empty for a text node
    std::string text;  // the content of a text node
    std::string key;   // identity among its siblings; never sent to the page
    std::vector<std::pair<std::string, std::string>> attrs;
    std::vector<std::pair<std::string, PropValue>> props;
    std::vector<Element> children;
    // When set, this node stands for the immutable subtree it points to (built by an earlier
    // render and reused, see ui/render/memo.h); its other members are unused, except `key`,
    // which equals the subtree's key. Diffing two references to one subtree costs nothing.
    // The builders below copy the subtree in before they change anything.
    std::shared_ptr<const Element> shared;

    // The node itself, or the subtree it stands for.
    const Element& resolved() const { return shared ? *shared : *this; }
    bool isText() const { return shared ? shared->isText() : tag.empty(); }
    // Turns a reference to a shared subtree into a copy of it that can be changed.
    void unshare();

    // The value of an attribute, or nullptr.
    const std::string* attr(std::string_view name) const;
    const PropValue* prop(std::string_view name) const;
    bool hasClass(std::string_view name) const;

    // Builders. Setting an attribute or property that exists replaces its value in place.
    Element& setAttr(std::string name, std::string value) &;
    Element&& setAttr(std::string name, std::string value) && {
        return std::move(setAttr(std::move(name), std::move(value)));
    }
    // Sets the attribute only when `on` holds (boolean attributes such as disabled).
    Element& flag(std::string name, bool on = true) &;
    Element&& flag(std::string name, bool on = true) && {
        return std::move(flag(std::move(name), on));
    }
    // Appends space-separated class names; empty names are skipped.
    Element& cls(std::string_view names) &;
    Element&& cls(std::string_view names) && { return std::move(cls(names)); }
    Element& cls(std::string_view name, bool on) &;
    Element&& cls(std::string_view name, bool on) && { return std::move(cls(name, on)); }
    Element& setProp(std::string name, PropValue value) &;
    Element&& setProp(std::string name, PropValue value) && {
        return std::move(setProp(std::move(name), std::move(value)));
    }
    Element& setKey(std::string value) &;
    Element&& setKey(std::string value) && { return std::move(setKey(std::move(value))); }
    // Appends a child; an empty text node is dropped and a text node after a text node
    // joins it.
    Element& add(Element child) &;
    Element&& add(Element child) && { return std::move(add(std::move(child))); }
    Element& add(std::vector<Element> more) &;
    Element&& add(std::vector<Element> more) && { return std::move(add(std::move(more))); }
    Element& addText(std::string_view value) &;
    Element&& addText(std::string_view value) && { return std::move(addText(value)); }

    // Equal content; whether parts are shared does not matter.
    bool operator==(const Element& other) const;
};

// An element with a tag, and a text node.
Element el(std::string tag);
Element textNode(std::string text);
// A reference to a shared subtree, with the subtree's key.
Element sharedNode(std::shared_ptr<const Element> node);

// The text of an element and all its descendants, in document order.
std::string textContent(const Element& node);

}  // namespace kl::ui
