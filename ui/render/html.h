#pragma once

// HTML text of an element tree, for the first frame. Texts and attribute values are
// escaped, so text that came from outside (manifests, the account service) is shown as
// text and never read as markup. Names of tags and attributes come from the views'
// code; a name that is not a plain HTML name is left out rather than written.
//
// Properties are written as the attributes or content that give a fresh page the same
// state: `value` of an input as its value attribute, of a text area as its content;
// `checked` and `selected` as boolean attributes.

#include <string>
#include <string_view>

#include "ui/render/element.h"

namespace kl::ui {

std::string toHtml(const Element& root);
void appendHtml(const Element& node, std::string& out);

// Escapes & < > for text content, and also " ' for attribute values.
void appendEscapedText(std::string_view text, std::string& out);
void appendEscapedAttribute(std::string_view text, std::string& out);

// Whether a tag or attribute name is one the serialiser writes: ASCII letters, digits and
// '-', ':', '_' ('.' too for attributes), starting with a letter.
bool isPlainName(std::string_view name);
bool isVoidElement(std::string_view tag);

}  // namespace kl::ui
