/*
 * Computes the operations that turn one element tree into another, writes them as JSON, and can
 * play such JSON back on a tree. An operation's path and indexes describe the tree as the earlier
 * operations left it, so the list must be run in order. Insert and replace operations point into
 * the new tree, which must stay alive and unchanged until patchToJson() has written them out. Keys
 * steer the matching but are not put in the JSON, so sameDocument() compares trees without them.
 */
#include "ui/render/patch.h"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace kl::ui {

namespace {

using Path = std::vector<std::uint32_t>;

// Copies the path, because the caller goes on pushing and popping the same vector after the
// operation is stored.
PatchOp makeOp(PatchOp::Kind kind, const Path& path) {
    PatchOp op;
    op.kind = kind;
    op.path = path;
    return op;
}

// One path vector serves the whole walk: each descent pushes a child index and pops it afterwards,
// so it names the node in hand whenever an operation is made.
class Differ {
public:
    explicit Differ(Patch& out) : m_out(out) {}

    void node(const Element& aRef, const Element& bRef, Path& path) {
        // The null test matters: two ordinary nodes both have a null `shared` and would otherwise
        // pass as the same subtree.
        if (aRef.shared && aRef.shared == bRef.shared) {
            return;
        }
        const Element& a = aRef.resolved();
        const Element& b = bRef.resolved();
        // No operation changes a tag or turns a text into an element, so such a node is replaced
        // whole and the walk stops there. Children are paired by equal keys before they get here,
        // so the key test decides only for the two roots.
        if (a.isText() != b.isText() || a.tag != b.tag || aRef.key != bRef.key) {
            PatchOp op = makeOp(PatchOp::Kind::replace, path);
            op.node = &b;
            m_out.push_back(std::move(op));
            return;
        }
        if (a.isText()) {
            if (a.text != b.text) {
                PatchOp op = makeOp(PatchOp::Kind::setText, path);
                op.value = b.text;
                m_out.push_back(std::move(op));
            }
            return;
        }
        attributes(a, b, path);
        properties(a, b, path);
        children(a, b, path);
    }

private:
    // Looks attributes up by name, so a mere change of order yields nothing. From class="x" id="1"
    // to class="y" it emits removeAttr id, then setAttr class with "y".
    void attributes(const Element& a, const Element& b, const Path& path) {
        for (const auto& [name, value] : a.attrs) {
            if (b.attr(name) == nullptr) {
                PatchOp op = makeOp(PatchOp::Kind::removeAttr, path);
                op.name = name;
                m_out.push_back(std::move(op));
            }
        }
        for (const auto& [name, value] : b.attrs) {
            const std::string* old = a.attr(name);
            if (old == nullptr || *old != value) {
                PatchOp op = makeOp(PatchOp::Kind::setAttr, path);
                op.name = name;
                op.value = value;
                m_out.push_back(std::move(op));
            }
        }
    }

    // Compares the two renders, not the state of the page: a value that both renders share gives
    // no operation, whatever the user has typed since. A bool and a text are different
    // alternatives of the variant and so count as a change.
    void properties(const Element& a, const Element& b, const Path& path) {
        for (const auto& [name, value] : a.props) {
            if (b.prop(name) == nullptr) {
                PatchOp op = makeOp(PatchOp::Kind::setProp, path);
                op.name = name;
                // A property that is gone has no value to send; this flag becomes null in the
                // JSON, and applyOne() then erases the property.
                op.resetProp = true;
                m_out.push_back(std::move(op));
            }
        }
        for (const auto& [name, value] : b.props) {
            const PropValue* old = a.prop(name);
            if (old == nullptr || *old != value) {
                PatchOp op = makeOp(PatchOp::Kind::setProp, path);
                op.name = name;
                op.propValue = value;
                m_out.push_back(std::move(op));
            }
        }
    }

    // Works in a fixed order: pair the children, remove the old ones left over, insert and move,
    // and descend into a pair only once its index is final. Descending earlier would record paths
    // that a later insert or move makes wrong.
    void children(const Element& a, const Element& b, Path& path) {
        const auto& oldKids = a.children;
        const auto& newKids = b.children;
        if (oldKids.empty() && newKids.empty()) {
            return;
        }
        constexpr std::size_t kNone = static_cast<std::size_t>(-1);

        // The usual case: the same children in the same order (keys included). Nothing to
        // insert, remove or move.
        if (oldKids.size() == newKids.size()) {
            // Unkeyed children all have the empty key, so two unkeyed lists of equal length always
            // take this path and are compared by position, even where the tags differ.
            bool sameOrder = true;
            for (std::size_t i = 0; i < oldKids.size() && sameOrder; ++i) {
                sameOrder = oldKids[i].key == newKids[i].key;
            }
            if (sameOrder) {
                for (std::size_t i = 0; i < newKids.size(); ++i) {
                    path.push_back(static_cast<std::uint32_t>(i));
                    node(oldKids[i], newKids[i], path);
                    path.pop_back();
                }
                return;
            }
        }

        // Match: keyed children by key, the others by their order among the unkeyed ones.
        std::unordered_map<std::string_view, std::size_t> oldByKey;
        std::vector<std::size_t> oldUnkeyed;
        for (std::size_t i = 0; i < oldKids.size(); ++i) {
            if (oldKids[i].key.empty()) {
                oldUnkeyed.push_back(i);
            } else {
                // emplace() keeps the first of several old children with the same key; the later
                // ones are never matched and end up removed.
                oldByKey.emplace(oldKids[i].key, i);
            }
        }
        std::vector<std::size_t> match(newKids.size(), kNone);
        std::vector<bool> used(oldKids.size(), false);
        std::size_t nextUnkeyed = 0;
        for (std::size_t j = 0; j < newKids.size(); ++j) {
            if (newKids[j].key.empty()) {
                if (nextUnkeyed < oldUnkeyed.size()) {
                    // Unkeyed children pair up by order alone, whatever their tags; node()
                    // replaces a pair that does not fit. When the old ones run out, the remaining
                    // new ones keep kNone and are inserted.
                    match[j] = oldUnkeyed[nextUnkeyed++];
                }
            } else {
                auto it = oldByKey.find(newKids[j].key);
                // A key that appears twice among the new children matches once; the second is
                // inserted as new. No old child is therefore matched twice, which the search for
                // moves below relies on.
                if (it != oldByKey.end() && !used[it->second]) {
                    match[j] = it->second;
                }
            }
            if (match[j] != kNone) {
                used[match[j]] = true;
            }
        }

        // Remove the children that have no counterpart, last first so indexes stay valid.
        for (std::size_t i = oldKids.size(); i-- > 0;) {
            if (!used[i]) {
                path.push_back(static_cast<std::uint32_t>(i));
                m_out.push_back(makeOp(PatchOp::Kind::remove, path));
                path.pop_back();
            }
        }

        // When the children that stay keep their order (a filter narrowed or widened a
        // list), every one of them is already in place once the new ones are inserted in
        // order: no moves, and no need to follow the page's children one by one.
        bool keptInOrder = true;
        // `seen` lets the first match through whatever its index: old index 0 is not greater than
        // the initial `last` of 0. Old a b c d and new a x c give matches 0, none, 2, which rise,
        // so no move is needed.
        for (std::size_t j = 0, last = 0, seen = 0; j < newKids.size() && keptInOrder; ++j) {
            if (match[j] != kNone) {
                keptInOrder = seen == 0 || match[j] > last;
                last = match[j];
                seen = 1;
            }
        }
        if (keptInOrder) {
            for (std::size_t j = 0; j < newKids.size(); ++j) {
                // Before step j, positions 0 to j-1 are final, so index j is right both for an
                // insert and for a descent. In the example above, d and b are removed, x is
                // inserted at 1, and c is then compared at path index 2.
                if (match[j] == kNone) {
                    PatchOp op = makeOp(PatchOp::Kind::insert, path);
                    op.index = static_cast<std::uint32_t>(j);
                    op.node = &newKids[j];
                    m_out.push_back(std::move(op));
                } else {
                    path.push_back(static_cast<std::uint32_t>(j));
                    node(oldKids[match[j]], newKids[j], path);
                    path.pop_back();
                }
            }
            return;
        }

        // Put every child in place, from the first: the page's children now hold, in order,
        // the old children that stay; `current` mirrors them (kNone marks inserted ones).
        std::vector<std::size_t> current;
        current.reserve(newKids.size());
        for (std::size_t i = 0; i < oldKids.size(); ++i) {
            if (used[i]) {
                current.push_back(i);
            }
        }
        for (std::size_t j = 0; j < newKids.size(); ++j) {
            if (match[j] == kNone) {
                PatchOp op = makeOp(PatchOp::Kind::insert, path);
                op.index = static_cast<std::uint32_t>(j);
                op.node = &newKids[j];
                m_out.push_back(std::move(op));
                current.insert(current.begin() + static_cast<std::ptrdiff_t>(j), kNone);
                continue;
            }
            // Positions before j are already settled and the matches are distinct, so match[j] is
            // still at j or later and `current` has an entry at j.
            if (current[j] == match[j]) {
                continue;
            }
            // Starts after j because j itself was just ruled out. The child is certain to be
            // found, so `found` is never end() and can be erased below.
            auto found = std::find(current.begin() + static_cast<std::ptrdiff_t>(j) + 1,
                                   current.end(), match[j]);
            auto from = static_cast<std::size_t>(found - current.begin());
            PatchOp op = makeOp(PatchOp::Kind::move, path);
            op.index = static_cast<std::uint32_t>(from);
            // `to` counts positions after the child has been taken out, as applyOne() does. Old a
            // b c and new c a b give matches 2, 0, 1: a single move from 2 to 0 turns the mirror 0
            // 1 2 into 2 0 1, and the rest is in place.
            op.to = static_cast<std::uint32_t>(j);
            m_out.push_back(std::move(op));
            // The mirror must repeat exactly what the operation does to the page's children, or
            // the indexes of later operations would be off.
            current.erase(found);
            current.insert(current.begin() + static_cast<std::ptrdiff_t>(j), match[j]);
        }

        // All inserts and moves of this list are out by now, so j is the final index of each pair.
        for (std::size_t j = 0; j < newKids.size(); ++j) {
            if (match[j] != kNone) {
                path.push_back(static_cast<std::uint32_t>(j));
                node(oldKids[match[j]], newKids[j], path);
                path.pop_back();
            }
        }
    }

    Patch& m_out;
};

// The steps are unsigned integers and stay so in the JSON; nodeAt() refuses a step of any other
// type.
Json pathJson(const Path& path) {
    Json out = Json::array();
    for (std::uint32_t i : path) {
        out.push_back(i);
    }
    return out;
}

Json propJson(const PropValue& value) {
    if (std::holds_alternative<bool>(value)) {
        return std::get<bool>(value);
    }
    return std::get<std::string>(value);
}

}  // namespace

// The walk starts with an empty path, which stands for the root. Equal trees give an empty patch.
Patch diff(const Element& before, const Element& after) {
    Patch out;
    Path path;
    Differ(out).node(before, after, path);
    return out;
}

// These strings are the operation names that applyOne() compares against, so both must change
// together.
const char* opName(PatchOp::Kind kind) {
    switch (kind) {
        case PatchOp::Kind::insert:
            return "insert";
        case PatchOp::Kind::remove:
            return "remove";
        case PatchOp::Kind::move:
            return "move";
        case PatchOp::Kind::replace:
            return "replace";
        case PatchOp::Kind::setAttr:
            return "setAttr";
        case PatchOp::Kind::removeAttr:
            return "removeAttr";
        case PatchOp::Kind::setText:
            return "setText";
        case PatchOp::Kind::setProp:
            return "setProp";
    }
    return "";
}

// A text node becomes a plain JSON string and an element an object whose empty lists are left out:
// a p element holding "hi" becomes {"t":"p","c":["hi"]}. nodeFromJson() reads this form back.
Json nodeToJson(const Element& shown) {
    const Element& node = shown.resolved();
    if (node.isText()) {
        return node.text;
    }
    Json out = Json::object();
    out["t"] = node.tag;
    if (!node.attrs.empty()) {
        Json attrs = Json::array();
        for (const auto& [name, value] : node.attrs) {
            // Pairs in a list, rather than members of an object, keep the attributes in their
            // order.
            attrs.push_back(Json::array({name, value}));
        }
        out["a"] = std::move(attrs);
    }
    if (!node.props.empty()) {
        Json props = Json::array();
        for (const auto& [name, value] : node.props) {
            props.push_back(Json::array({name, propJson(value)}));
        }
        out["p"] = std::move(props);
    }
    if (!node.children.empty()) {
        Json children = Json::array();
        for (const Element& child : node.children) {
            children.push_back(nodeToJson(child));
        }
        out["c"] = std::move(children);
    }
    return out;
}

// Each operation is a list of its name, its path and then its arguments by position, as in
// ["move",[0],2,0]. applyOne() reads the arguments by position and checks their number, so a
// change of layout has to be made in both.
Json patchToJson(const Patch& patch) {
    Json out = Json::array();
    for (const PatchOp& op : patch) {
        Json item = Json::array({opName(op.kind), pathJson(op.path)});
        switch (op.kind) {
            case PatchOp::Kind::insert:
                item.push_back(op.index);
                item.push_back(nodeToJson(*op.node));
                break;
            case PatchOp::Kind::remove:
                break;
            case PatchOp::Kind::move:
                item.push_back(op.index);
                item.push_back(op.to);
                break;
            case PatchOp::Kind::replace:
                item.push_back(nodeToJson(*op.node));
                break;
            case PatchOp::Kind::setAttr:
                item.push_back(op.name);
                item.push_back(op.value);
                break;
            case PatchOp::Kind::removeAttr:
                item.push_back(op.name);
                break;
            case PatchOp::Kind::setText:
                item.push_back(op.value);
                break;
            case PatchOp::Kind::setProp:
                item.push_back(op.name);
                // null is free to mean a reset because a property value is either a bool or a
                // text.
                item.push_back(op.resetProp ? Json(nullptr) : propJson(op.propValue));
                break;
        }
        out.push_back(std::move(item));
    }
    return out;
}

// A string makes a text node; anything else needs a non-empty "t", since an empty tag would mark
// the result as a text node. The first malformed part ends the build, and an error deep in the
// tree is passed up unchanged.
Result<Element, std::string> nodeFromJson(const Json& node) {
    if (node.is_string()) {
        return textNode(node.get<std::string>());
    }
    std::optional<std::string> tag = jsonString(node, "t");
    if (!tag || tag->empty()) {
        return fail(std::string("a node needs a tag"));
    }
    Element out = el(*tag);
    // Walks a list of name and value pairs and hands each to `take`, which returns false to refuse
    // a value. A missing list is fine, as nodeToJson() leaves empty ones out; a list of the wrong
    // shape is not.
    auto pairs = [&](const char* member, auto&& take) -> bool {
        const Json* list = jsonMember(node, member);
        if (list == nullptr) {
            return true;
        }
        if (!list->is_array()) {
            return false;
        }
        for (const Json& pair : *list) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) {
                return false;
            }
            if (!take(pair[0].get<std::string>(), pair[1])) {
                return false;
            }
        }
        return true;
    };
    bool ok = pairs("a", [&](std::string name, const Json& value) {
        if (!value.is_string()) {
            return false;
        }
        out.setAttr(std::move(name), value.get<std::string>());
        return true;
    });
    ok = ok && pairs("p", [&](std::string name, const Json& value) {
             if (value.is_boolean()) {
                 out.setProp(std::move(name), value.get<bool>());
             } else if (value.is_string()) {
                 out.setProp(std::move(name), value.get<std::string>());
             } else {
                 return false;
             }
             return true;
         });
    if (!ok) {
        return fail(std::string("malformed attributes or properties"));
    }
    if (const Json* children = jsonMember(node, "c")) {
        if (!children->is_array()) {
            return fail(std::string("children must be a list"));
        }
        for (const Json& child : *children) {
            auto built = nodeFromJson(child);
            if (!built) {
                return fail(std::move(built).error());
            }
            // Kept as given: the page does not join text nodes created one by one either.
            out.children.push_back(std::move(built).value());
        }
    }
    return out;
}

namespace {

// The live properties the page script sets; anything else (innerHTML, say) it refuses.
bool isPageProperty(std::string_view name) {
    return name == "value" || name == "checked" || name == "selected" || name == "indeterminate";
}

// The node at `path`, or nullptr when the path leaves the tree.
Element* nodeAt(Element& root, const Json& path) {
    if (!path.is_array()) {
        return nullptr;
    }
    Element* node = &root;
    // Each node on the way is unshared before the walk goes through it, since the subtree behind
    // `shared` is immutable and other trees may hold it too. Nodes off the path stay shared.
    node->unshare();
    for (const Json& step : path) {
        // A text node has no children, so a path that goes on past one leads nowhere.
        if (!step.is_number_unsigned() || node->isText()) {
            return nullptr;
        }
        auto i = step.get<std::size_t>();
        if (i >= node->children.size()) {
            return nullptr;
        }
        node = &node->children[i];
        node->unshare();
    }
    return node;
}

std::optional<std::size_t> indexArg(const Json& value) {
    if (!value.is_number_unsigned()) {
        return std::nullopt;
    }
    return value.get<std::size_t>();
}

// Checks an operation's arguments before it changes the content of the tree, so a refused
// operation leaves that content as it was.
Status<std::string> applyOne(Element& root, const Json& op) {
    auto bad = [](const char* why) -> Status<std::string> { return fail(std::string(why)); };
    if (!op.is_array() || op.size() < 2 || !op[0].is_string()) {
        return bad("malformed operation");
    }
    const std::string kind = op[0].get<std::string>();
    // These two act on the parent's list of children, so they are handled before the target itself
    // is looked up.
    if (kind == "remove" || kind == "replace") {
        const Json& path = op[1];
        if (!path.is_array() || path.empty()) {
            // An empty path names the root, which has no parent: it can be replaced but not
            // removed.
            if (kind == "replace" && path.is_array() && op.size() == 3) {
                auto built = nodeFromJson(op[2]);
                if (!built) {
                    return bad("malformed node");
                }
                root = std::move(built).value();
                return Ok{};
            }
            return bad("the root cannot be removed");
        }
        // Splits the path into the parent's path and the last index: [2,0,5] becomes [2,0] and 5.
        Json parentPath = Json::array();
        for (std::size_t k = 0; k + 1 < path.size(); ++k) {
            parentPath.push_back(path[k]);
        }
        Element* parent = nodeAt(root, parentPath);
        std::optional<std::size_t> i = indexArg(path.back());
        if (parent == nullptr || parent->isText() || !i || *i >= parent->children.size()) {
            return bad("no node at the path");
        }
        if (kind == "remove") {
            parent->children.erase(parent->children.begin() + static_cast<std::ptrdiff_t>(*i));
            return Ok{};
        }
        if (op.size() != 3) {
            return bad("replace needs a node");
        }
        auto built = nodeFromJson(op[2]);
        if (!built) {
            return bad("malformed node");
        }
        parent->children[*i] = std::move(built).value();
        return Ok{};
    }
    Element* node = nodeAt(root, op[1]);
    if (node == nullptr) {
        return bad("no node at the path");
    }
    if (kind == "insert") {
        // The size is tested before op[2] is read, so a short operation ends as a bad position
        // instead of an access past the end.
        std::optional<std::size_t> i = op.size() == 4 ? indexArg(op[2]) : std::nullopt;
        // An index equal to the number of children is allowed and appends.
        if (node->isText() || !i || *i > node->children.size()) {
            return bad("bad insert position");
        }
        auto built = nodeFromJson(op[3]);
        if (!built) {
            return bad("malformed node");
        }
        node->children.insert(node->children.begin() + static_cast<std::ptrdiff_t>(*i),
                              std::move(built).value());
        return Ok{};
    }
    if (kind == "move") {
        std::optional<std::size_t> from = op.size() == 4 ? indexArg(op[2]) : std::nullopt;
        std::optional<std::size_t> to = op.size() == 4 ? indexArg(op[3]) : std::nullopt;
        // `to` is checked against the count before the erase. With three children the largest `to`
        // is 2, which after the erase is the end of the remaining two and so still a valid place
        // to insert.
        if (node->isText() || !from || !to || *from >= node->children.size() ||
            *to >= node->children.size()) {
            return bad("bad move positions");
        }
        Element moving = std::move(node->children[*from]);
        node->children.erase(node->children.begin() + static_cast<std::ptrdiff_t>(*from));
        node->children.insert(node->children.begin() + static_cast<std::ptrdiff_t>(*to),
                              std::move(moving));
        return Ok{};
    }
    if (kind == "setText") {
        if (!node->isText() || op.size() != 3 || !op[2].is_string()) {
            return bad("setText needs a text node and a text");
        }
        node->text = op[2].get<std::string>();
        return Ok{};
    }
    if (node->isText() || op.size() < 3 || !op[2].is_string()) {
        return bad("attribute and property operations need an element and a name");
    }
    std::string name = op[2].get<std::string>();
    if (kind == "setAttr") {
        if (op.size() != 4 || !op[3].is_string()) {
            return bad("setAttr needs a text value");
        }
        node->setAttr(std::move(name), op[3].get<std::string>());
        return Ok{};
    }
    if (kind == "removeAttr") {
        // Removing an attribute that is not there succeeds and changes nothing.
        std::erase_if(node->attrs, [&](const auto& a) { return a.first == name; });
        return Ok{};
    }
    if (kind == "setProp") {
        if (op.size() != 4) {
            return bad("setProp needs a value");
        }
        if (!isPageProperty(name)) {
            return bad("not a property the page sets");
        }
        const Json& value = op[3];
        if (value.is_null()) {
            std::erase_if(node->props, [&](const auto& p) { return p.first == name; });
        } else if (value.is_boolean()) {
            node->setProp(std::move(name), value.get<bool>());
        } else if (value.is_string()) {
            node->setProp(std::move(name), value.get<std::string>());
        } else {
            return bad("a property value is true, false, a text or null");
        }
        return Ok{};
    }
    return bad("unknown operation");
}

}  // namespace

// Stops at the first operation that fails and puts its zero-based number in the error. Operations
// before it stay applied, so after a failure the tree is neither the old one nor the new one.
Status<std::string> applyPatch(Element& root, const Json& ops) {
    if (!ops.is_array()) {
        return fail(std::string("a patch is a list of operations"));
    }
    std::size_t n = 0;
    for (const Json& op : ops) {
        Status<std::string> done = applyOne(root, op);
        if (!done) {
            return fail("operation " + std::to_string(n) + ": " + done.error());
        }
        ++n;
    }
    return Ok{};
}

// Attribute and property order is ignored, because diff() emits nothing for a change of order
// alone. Keys are ignored too, as a tree patched from JSON has none on the nodes it gained.
bool sameDocument(const Element& aRef, const Element& bRef) {
    const Element& a = aRef.resolved();
    const Element& b = bRef.resolved();
    // Two references to one subtree, or a node compared with itself, need no walk.
    if (&a == &b) {
        return true;
    }
    if (a.tag != b.tag || a.text != b.text || a.children.size() != b.children.size()) {
        return false;
    }
    std::map<std::string_view, std::string_view> aAttrs;
    std::map<std::string_view, std::string_view> bAttrs;
    for (const auto& [n, v] : a.attrs) {
        aAttrs.emplace(n, v);
    }
    for (const auto& [n, v] : b.attrs) {
        bAttrs.emplace(n, v);
    }
    if (aAttrs != bAttrs) {
        return false;
    }
    // Holds pointers to avoid copying the values; the loop below compares what they point to,
    // since comparing the maps directly would compare addresses.
    std::map<std::string_view, const PropValue*> aProps;
    std::map<std::string_view, const PropValue*> bProps;
    for (const auto& [n, v] : a.props) {
        aProps.emplace(n, &v);
    }
    for (const auto& [n, v] : b.props) {
        bProps.emplace(n, &v);
    }
    // With equal counts, finding each property of one side on the other is enough to prove the
    // sets equal.
    if (aProps.size() != bProps.size()) {
        return false;
    }
    for (const auto& [n, v] : aProps) {
        auto it = bProps.find(n);
        if (it == bProps.end() || *it->second != *v) {
            return false;
        }
    }
    for (std::size_t i = 0; i < a.children.size(); ++i) {
        if (!sameDocument(a.children[i], b.children[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace kl::ui
