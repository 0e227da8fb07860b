/*
 * Writes an element tree as HTML by one depth-first walk that appends to a single string passed
 * down through the recursion. Shared subtrees are resolved as they are reached, names are checked
 * before they are written, and texts and attribute values are escaped on the way out. Form state
 * held in properties goes out as attributes, or as content for a text area, since markup cannot
 * carry live properties.
 */
#include "ui/render/html.h"

#include <array>

namespace kl::ui {

// Compares against ASCII ranges, so the result does not depend on the locale. An empty name fails,
// as does one with a space, a quote, '=' or '>', which would end the name early in the markup.
bool isPlainName(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(name.front())) {
        return false;
    }
    for (char c : name) {
        bool ok =
            letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The comparison is case-sensitive: "br" matches and "BR" does not.
bool isVoidElement(std::string_view tag) {
    static constexpr std::array<std::string_view, 13> kVoid = {
        "area",  "base", "br",   "col",    "embed", "hr", "img",
        "input", "link", "meta", "source", "track", "wbr"};
    for (std::string_view v : kVoid) {
        if (v == tag) {
            return true;
        }
    }
    return false;
}

// One pass over the input, so the '&' of an entity just written is not escaped again: "a<b&c"
// becomes "a&lt;b&amp;c". Bytes of multi-byte characters pass through unchanged.
void appendEscapedText(std::string_view text, std::string& out) {
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
}

void appendEscapedAttribute(std::string_view text, std::string& out) {
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
}

namespace {

void appendAttribute(std::string_view name, std::string_view value, std::string& out) {
    if (!isPlainName(name)) {
        return;
    }
    out += ' ';
    out += name;
    out += "=\"";
    appendEscapedAttribute(value, out);
    out += '"';
}

// A property that is absent or holds a text counts as false.
bool propFlag(const Element& node, std::string_view name) {
    const PropValue* value = node.prop(name);
    return value != nullptr && std::holds_alternative<bool>(*value) && std::get<bool>(*value);
}

// The pointer leads into the node and lives no longer than it does. nullptr means no text value;
// an empty text is still returned, so an input gets value="".
const std::string* propText(const Element& node, std::string_view name) {
    const PropValue* value = node.prop(name);
    return value != nullptr && std::holds_alternative<std::string>(*value)
               ? &std::get<std::string>(*value)
               : nullptr;
}

}  // namespace

void appendHtml(const Element& shown, std::string& out) {
    const Element& node = shown.resolved();
    if (node.isText()) {
        appendEscapedText(node.text, out);
        return;
    }
    // A refused tag drops the whole subtree, children included, not just the tag.
    if (!isPlainName(node.tag)) {
        return;
    }
    out += '<';
    out += node.tag;
    for (const auto& [name, value] : node.attrs) {
        appendAttribute(name, value, out);
    }
    const bool isInput = node.tag == "input";
    if (isInput) {
        if (const std::string* value = propText(node, "value")) {
            appendAttribute("value", *value, out);
        }
    }
    // The presence of a boolean attribute turns it on, so its value is left empty. `indeterminate`
    // has no HTML attribute and is not written.
    if ((isInput && propFlag(node, "checked")) ||
        (node.tag == "option" && propFlag(node, "selected"))) {
        appendAttribute(isInput ? "checked" : "selected", "", out);
    }
    out += '>';
    if (isVoidElement(node.tag)) {
        return;
    }
    // Children of a text area are not written, even when it has no `value` property.
    if (node.tag == "textarea") {
        if (const std::string* value = propText(node, "value")) {
            // A parser drops one newline right after the start tag; write one more so that
            // a value that starts with a newline keeps it.
            if (!value->empty() && value->front() == '\n') {
                out += '\n';
            }
            appendEscapedText(*value, out);
        }
    } else {
        for (const Element& child : node.children) {
            appendHtml(child, out);
        }
    }
    out += "</";
    out += node.tag;
    out += '>';
}

std::string toHtml(const Element& root) {
    std::string out;
    appendHtml(root, out);
    return out;
}

}  // namespace kl::ui
