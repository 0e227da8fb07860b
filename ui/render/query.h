#pragma once

// Queries on an element tree, for tests and for code that inspects a rendered view: by
// class, by role (the explicit role or the one the tag implies), by accessible name and
// by text. Results are in document order.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/render/element.h"

namespace kl::ui {

using ElementPredicate = std::function<bool(const Element&)>;

std::vector<const Element*> findAll(const Element& root, const ElementPredicate& matches);
const Element* findFirst(const Element& root, const ElementPredicate& matches);

std::vector<const Element*> findByClass(const Element& root, std::string_view className);
std::vector<const Element*> findByRole(const Element& root, std::string_view role);
// Elements whose accessible name is exactly `name` (white space collapsed).
std::vector<const Element*> findByLabel(const Element& root, std::string_view name);
// The innermost elements whose text (white space collapsed) is exactly `text`.
std::vector<const Element*> findByText(const Element& root, std::string_view text);

// The role an assistive technology sees: the role attribute, else the one of the tag
// ("button", "link", "heading", "textbox", "checkbox", "navigation", …), else "".
std::string roleOf(const Element& node);

// The accessible name: aria-labelledby (resolved inside `root`), aria-label, the label of
// a form control, the text of controls named by their content, then the title.
std::string accessibleName(const Element& root, const Element& node);

// Text with runs of white space turned into one space and the ends trimmed.
std::string collapseWhitespace(std::string_view text);

}  // namespace kl::ui
