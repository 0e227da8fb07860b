/*
 * Implements a tree node that can also be a light reference to a shared, read-only tree. Readers
 * look through a reference with resolved(), while changes to content go through unshare(), which
 * first replaces the reference with a copy of its own, so the shared tree stays as it was. The key
 * belongs to the reference itself. Setters return the node so that calls chain, and attributes and
 * properties are found by linear search.
 */
#include "ui/render/element.h"

namespace kl::ui {

void Element::unshare() {
    if (!shared) {
        return;
    }
    // The local pointer keeps the source alive while it is copied. The reference's own key then
    // replaces the copied one, as it may have been changed since sharedNode() took it over.
    std::shared_ptr<const Element> source = std::move(shared);
    Element copy = *source;
    copy.key = std::move(key);
    *this = std::move(copy);
}

bool Element::operator==(const Element& other) const {
    const Element& a = resolved();
    const Element& b = other.resolved();
    if (&a == &b) {
        return true;
    }
    return a.tag == b.tag && a.text == b.text && key == other.key && a.attrs == b.attrs &&
           a.props == b.props && a.children == b.children;
}

const std::string* Element::attr(std::string_view name) const {
    for (const auto& [n, v] : resolved().attrs) {
        if (n == name) {
            return &v;
        }
    }
    return nullptr;
}

// The pointer leads into the node's own storage, so it must not be kept across a later change to
// the node.
const PropValue* Element::prop(std::string_view name) const {
    for (const auto& [n, v] : resolved().props) {
        if (n == name) {
            return &v;
        }
    }
    return nullptr;
}

bool Element::hasClass(std::string_view name) const {
    const std::string* classes = attr("class");
    if (classes == nullptr || name.empty()) {
        return false;
    }
    // Compares whole words, so "kl-button" is not found in "kl-button--danger".
    std::string_view rest = *classes;
    while (!rest.empty()) {
        std::size_t space = rest.find(' ');
        std::string_view word = rest.substr(0, space);
        if (word == name) {
            return true;
        }
        if (space == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(space + 1);
    }
    return false;
}

Element& Element::setAttr(std::string name, std::string value) & {
    unshare();
    for (auto& [n, v] : attrs) {
        if (n == name) {
            v = std::move(value);
            return *this;
        }
    }
    attrs.emplace_back(std::move(name), std::move(value));
    return *this;
}

Element& Element::flag(std::string name, bool on) & {
    // Off adds nothing, but it does not remove an attribute set earlier.
    if (on) {
        setAttr(std::move(name), "");
    }
    return *this;
}

Element& Element::cls(std::string_view names) & {
    unshare();
    std::string* classes = nullptr;
    for (auto& [n, v] : attrs) {
        if (n == "class") {
            classes = &v;
            break;
        }
    }
    // Appends word by word, skipping empty words from doubled spaces; repeated names are not
    // filtered out.
    while (!names.empty()) {
        std::size_t space = names.find(' ');
        std::string_view word = names.substr(0, space);
        if (!word.empty()) {
            if (classes == nullptr) {
                attrs.emplace_back("class", std::string(word));
                classes = &attrs.back().second;
            } else {
                if (!classes->empty()) {
                    *classes += ' ';
                }
                *classes += word;
            }
        }
        if (space == std::string_view::npos) {
            break;
        }
        names.remove_prefix(space + 1);
    }
    return *this;
}

Element& Element::cls(std::string_view name, bool on) & {
    if (on) {
        cls(name);
    }
    return *this;
}

Element& Element::setProp(std::string name, PropValue value) & {
    unshare();
    for (auto& [n, v] : props) {
        if (n == name) {
            v = std::move(value);
            return *this;
        }
    }
    props.emplace_back(std::move(name), std::move(value));
    return *this;
}

// Needs no unshare(), so a reference can be given a new key without copying its tree.
Element& Element::setKey(std::string value) & {
    key = std::move(value);
    return *this;
}

Element& Element::add(Element child) & {
    unshare();
    // Empty text is dropped and adjacent texts join into one node. References are excluded because
    // their text lives in the shared node, not in their own field.
    if (!child.shared && child.isText()) {
        if (child.text.empty()) {
            return *this;
        }
        if (!children.empty() && !children.back().shared && children.back().isText()) {
            children.back().text += child.text;
            return *this;
        }
    }
    children.push_back(std::move(child));
    return *this;
}

Element& Element::add(std::vector<Element> more) & {
    children.reserve(children.size() + more.size());
    for (Element& child : more) {
        // Goes through the single add(), so the text rules hold here too.
        add(std::move(child));
    }
    return *this;
}

Element& Element::addText(std::string_view value) & {
    return add(textNode(std::string(value)));
}

Element el(std::string tag) {
    Element node;
    node.tag = std::move(tag);
    return node;
}

Element sharedNode(std::shared_ptr<const Element> node) {
    Element ref;
    // The key is read before the pointer is moved away; node must not be null.
    ref.key = node->key;
    ref.shared = std::move(node);
    return ref;
}

Element textNode(std::string text) {
    Element node;
    node.text = std::move(text);
    return node;
}

namespace {

void appendText(const Element& shown, std::string& out) {
    const Element& node = shown.resolved();
    if (node.isText()) {
        out += node.text;
        return;
    }
    // Children are joined in order with no separator, which is why toolTile() adds its own space.
    for (const Element& child : node.children) {
        appendText(child, out);
    }
}

}  // namespace

std::string textContent(const Element& node) {
    std::string out;
    appendText(node, out);
    return out;
}

}  // namespace kl::ui
