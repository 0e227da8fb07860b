/*
 * Walks an element tree depth first and answers which elements match a condition, what role an
 * element has and what name it goes by. The searches by class, role, label and text run findAll()
 * with a predicate of their own, which collect() applies to the tree. Working out a name searches
 * again from `root`, since the text that names an element may stand elsewhere in the tree. The
 * walkers call resolved() on a node before reading its tag, attributes or children. The pointers
 * returned address those resolved nodes, not copies, so the tree must outlive them.
 */
#include "ui/render/query.h"

namespace kl::ui {

namespace {

void collect(const Element& shown, const ElementPredicate& matches,
             std::vector<const Element*>& out) {
    const Element& node = shown.resolved();
    if (node.isText()) {
        return;
    }
    // A match does not end the descent, so nested matches are reported too, the outer one first.
    // Text nodes have returned above, so predicates can read tags and attributes freely.
    if (matches(node)) {
        out.push_back(&node);
    }
    for (const Element& child : node.children) {
        collect(child, matches, out);
    }
}

bool isSpace(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f';
}

// Text of a subtree as it is read aloud: hidden parts and form controls' own values left out.
void visibleText(const Element& shown, std::string& out) {
    // Pieces are appended with nothing between them: a subtree holding "Save" and "all" in two
    // neighbouring elements reads "Saveall". White space is left as it stands for the caller to
    // collapse.
    const Element& node = shown.resolved();
    if (node.isText()) {
        out += node.text;
        return;
    }
    const std::string* hidden = node.attr("aria-hidden");
    // aria-hidden hides only with the exact value "true", while the mere presence of hidden is
    // enough, whatever its value. A hidden element drops its whole subtree.
    if ((hidden != nullptr && *hidden == "true") || node.attr("hidden") != nullptr) {
        return;
    }
    for (const Element& child : node.children) {
        visibleText(child, out);
    }
}

const Element* findById(const Element& root, std::string_view id) {
    return findFirst(root, [&](const Element& e) {
        const std::string* value = e.attr("id");
        return value != nullptr && *value == id;
    });
}

// Compares addresses, not contents, and a node contains itself. `node` must already be resolved,
// because it is compared with resolved nodes; accessibleName() passes it that way.
bool containsNode(const Element& shown, const Element& node) {
    const Element& ancestor = shown.resolved();
    if (&ancestor == &node) {
        return true;
    }
    for (const Element& child : ancestor.children) {
        if (containsNode(child, node)) {
            return true;
        }
    }
    return false;
}

// The label element naming a control: label[for=id], else the label enclosing it.
const Element* labelFor(const Element& root, const Element& control) {
    // An empty id is passed over, or it would pair the control with any label whose for attribute
    // is empty too. When no label points at the id, the search for an enclosing label still runs.
    if (const std::string* id = control.attr("id"); id != nullptr && !id->empty()) {
        const Element* byFor = findFirst(root, [&](const Element& e) {
            const std::string* target = e.attr("for");
            return e.tag == "label" && target != nullptr && *target == *id;
        });
        if (byFor != nullptr) {
            return byFor;
        }
    }
    const Element* enclosing = nullptr;
    for (const Element* label : findAll(root, [](const Element& e) { return e.tag == "label"; })) {
        if (containsNode(*label, control)) {
            enclosing = label;  // the innermost one wins: later in document order
        }
    }
    return enclosing;
}

// Roles whose own text may serve as their name. For the others, such as "textbox" or "listitem",
// accessibleName() goes on to the title instead of reading their content.
bool namedByContent(std::string_view role) {
    return role == "button" || role == "link" || role == "heading" || role == "option" ||
           role == "menuitem" || role == "tab" || role == "checkbox" || role == "radio" ||
           role == "switch" || role == "tooltip";
}

}  // namespace

std::string collapseWhitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // A space is only noted here and written once a further visible character arrives, which trims
    // the end. At the start `out` is still empty, so nothing is noted. For example, "  a \n b "
    // becomes "a b".
    bool pendingSpace = false;
    for (char c : text) {
        if (isSpace(c)) {
            pendingSpace = !out.empty();
            continue;
        }
        if (pendingSpace) {
            out += ' ';
            pendingSpace = false;
        }
        out += c;
    }
    return out;
}

std::vector<const Element*> findAll(const Element& root, const ElementPredicate& matches) {
    std::vector<const Element*> out;
    collect(root, matches, out);
    return out;
}

// Visits nodes in the same order as collect() but stops at the first match, and gives nullptr when
// there is none.
const Element* findFirst(const Element& shown, const ElementPredicate& matches) {
    const Element& root = shown.resolved();
    if (root.isText()) {
        return nullptr;
    }
    if (matches(root)) {
        return &root;
    }
    for (const Element& child : root.children) {
        if (const Element* found = findFirst(child, matches)) {
            return found;
        }
    }
    return nullptr;
}

std::vector<const Element*> findByClass(const Element& root, std::string_view className) {
    return findAll(root, [&](const Element& e) { return e.hasClass(className); });
}

// An empty `role` finds the elements for which roleOf() has no answer, such as a plain div.
std::vector<const Element*> findByRole(const Element& root, std::string_view role) {
    return findAll(root, [&](const Element& e) { return roleOf(e) == role; });
}

std::vector<const Element*> findByLabel(const Element& root, std::string_view name) {
    // Only the wanted name needs collapsing, since accessibleName() returns its result collapsed
    // already. An empty name selects the elements that have none.
    std::string wanted = collapseWhitespace(name);
    return findAll(root, [&](const Element& e) { return accessibleName(root, e) == wanted; });
}

std::vector<const Element*> findByText(const Element& root, std::string_view text) {
    // If a p holds just a b with the text "Hi", both have that text, but the p is dropped because
    // its child matches, and only the b is returned. Text split over several children matches at
    // their parent.
    std::string wanted = collapseWhitespace(text);
    auto matches = [&](const Element& e) { return collapseWhitespace(textContent(e)) == wanted; };
    // Keep only the innermost: an element none of whose element children match as well.
    return findAll(root, [&](const Element& e) {
        if (!matches(e)) {
            return false;
        }
        for (const Element& child : e.children) {
            if (!child.isText() && matches(child)) {
                return false;
            }
        }
        return true;
    });
}

std::string roleOf(const Element& shown) {
    const Element& node = shown.resolved();
    if (node.isText()) {
        return {};
    }
    if (const std::string* role = node.attr("role"); role != nullptr && !role->empty()) {
        // The attribute may list several roles and the first one counts: "tab button" gives "tab".
        // Without a space find() returns npos, and substr() then takes the whole value.
        std::size_t space = role->find(' ');
        return role->substr(0, space);
    }
    const std::string& t = node.tag;
    if (t == "button") {
        return "button";
    }
    if (t == "a") {
        // An anchor without href leads nowhere and so has no link role.
        return node.attr("href") != nullptr ? "link" : "";
    }
    if (t == "h1" || t == "h2" || t == "h3" || t == "h4" || t == "h5" || t == "h6") {
        return "heading";
    }
    if (t == "input") {
        const std::string* type = node.attr("type");
        // A missing type counts as "text". Types not singled out below, such as "email" or
        // "password", end up as "textbox" as well.
        std::string kind = type == nullptr ? "text" : *type;
        if (kind == "checkbox" || kind == "radio") {
            return kind;
        }
        if (kind == "button" || kind == "submit" || kind == "reset" || kind == "image") {
            return "button";
        }
        if (kind == "search") {
            return "searchbox";
        }
        if (kind == "range") {
            return "slider";
        }
        if (kind == "number") {
            return "spinbutton";
        }
        if (kind == "hidden" || kind == "file" || kind == "color" || kind == "date") {
            return "";
        }
        return "textbox";
    }
    if (t == "textarea") {
        return "textbox";
    }
    if (t == "select") {
        return node.attr("multiple") != nullptr ? "listbox" : "combobox";
    }
    if (t == "option") {
        return "option";
    }
    if (t == "nav") {
        return "navigation";
    }
    if (t == "aside") {
        return "complementary";
    }
    if (t == "header") {
        return "banner";
    }
    if (t == "footer") {
        return "contentinfo";
    }
    if (t == "main") {
        return "main";
    }
    if (t == "form") {
        return "form";
    }
    if (t == "dialog") {
        return "dialog";
    }
    if (t == "progress") {
        return "progressbar";
    }
    if (t == "ul" || t == "ol") {
        return "list";
    }
    if (t == "li") {
        return "listitem";
    }
    if (t == "p") {
        return "paragraph";
    }
    if (t == "img") {
        return "img";
    }
    if (t == "section") {
        // A section gets a role only when it carries one of the naming attributes. Their presence
        // is tested, not whether they yield a name.
        return node.attr("aria-label") != nullptr || node.attr("aria-labelledby") != nullptr
                   ? "region"
                   : "";
    }
    return {};
}

// Sources are tried from strongest to weakest, and one that collapses to an empty string gives way
// to the next. The alt of an image and the final title are the exceptions: they are returned even
// when empty.
std::string accessibleName(const Element& root, const Element& shown) {
    const Element& node = shown.resolved();
    if (node.isText()) {
        return {};
    }
    if (const std::string* ids = node.attr("aria-labelledby"); ids != nullptr) {
        std::string joined;
        std::string_view rest = *ids;
        while (!rest.empty()) {
            std::size_t space = rest.find(' ');
            std::string_view id = rest.substr(0, space);
            // Two spaces in a row produce an empty id, which is skipped, as is an id that no
            // element in `root` has. For "x y" the first round takes "x" and cuts two characters,
            // and the second takes "y".
            if (!id.empty()) {
                if (const Element* target = findById(root, id)) {
                    if (!joined.empty()) {
                        joined += ' ';
                    }
                    std::string text;
                    visibleText(*target, text);
                    joined += text;
                }
            }
            // The last id must leave the loop here: npos + 1 wraps to 0, so remove_prefix() would
            // cut nothing and the loop would never end.
            if (space == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(space + 1);
        }
        std::string name = collapseWhitespace(joined);
        if (!name.empty()) {
            return name;
        }
    }
    if (const std::string* label = node.attr("aria-label")) {
        std::string name = collapseWhitespace(*label);
        if (!name.empty()) {
            return name;
        }
    }
    if (node.tag == "input" || node.tag == "textarea" || node.tag == "select") {
        // labelFor() gets the resolved `node`, not `shown`, because it finds enclosing labels by
        // address.
        if (const Element* label = labelFor(root, node)) {
            std::string text;
            visibleText(*label, text);
            std::string name = collapseWhitespace(text);
            if (!name.empty()) {
                return name;
            }
        }
    }
    if (node.tag == "img") {
        // An alt that is present settles the name, so an image with an empty alt stays unnamed
        // even if it has a title.
        if (const std::string* alt = node.attr("alt")) {
            return collapseWhitespace(*alt);
        }
    }
    // Asking roleOf() rather than the tag lets a div with role "button" be named by its text too.
    if (namedByContent(roleOf(node))) {
        std::string text;
        visibleText(node, text);
        std::string name = collapseWhitespace(text);
        if (!name.empty()) {
            return name;
        }
    }
    if (const std::string* title = node.attr("title")) {
        return collapseWhitespace(*title);
    }
    return {};
}

}  // namespace kl::ui
