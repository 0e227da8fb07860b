#pragma once

// The keyed diff between two element trees and the patch that turns the page showing the
// first into the page showing the second.
//
// A patch is a list of edit operations applied in order. Each names its node by a path of
// child indexes (element and text children alike) from the root element, taken in the page
// as it is when that operation runs. The operations, as JSON arrays:
//
//   ["insert", parentPath, index, node]   insert before child `index` (or append at the end)
//   ["remove", path]
//   ["move", parentPath, from, to]        take child `from` out, then put it at `to`
//   ["replace", path, node]
//   ["setAttr", path, name, value]
//   ["removeAttr", path, name]
//   ["setText", path, text]                the text of a text node
//   ["setProp", path, name, value]         value true/false/text; null puts the default back
//
// A node is a JSON string for a text node, or {"t": tag, "a": [[name, value], …],
// "p": [[name, value], …], "c": [children…]} with empty members left out.
// docs/render-protocol.md describes the messages that carry patches.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ui/render/element.h"

namespace kl::ui {

struct PatchOp {
    enum class Kind { insert, remove, move, replace, setAttr, removeAttr, setText, setProp };

    Kind kind = Kind::insert;
    std::vector<std::uint32_t> path;
    std::uint32_t index = 0;  // insert: position; move: from
    std::uint32_t to = 0;     // move: destination
    std::string name;         // setAttr, removeAttr, setProp
    std::string value;        // setAttr, setText
    // setProp: the new value; resetProp (no value) puts the control's default back.
    PropValue propValue;
    bool resetProp = false;
    // insert, replace: the node to create. Points into the tree passed to diff() as `after`.
    const Element* node = nullptr;
};

using Patch = std::vector<PatchOp>;

// The operations that turn `before` into `after`. The returned operations point into
// `after`, which must outlive them. Children with keys are matched by key, the others by
// their order among the unkeyed children; a matched child whose tag changed is replaced.
Patch diff(const Element& before, const Element& after);

Json nodeToJson(const Element& node);
Json patchToJson(const Patch& patch);
const char* opName(PatchOp::Kind kind);

// Applies a JSON patch to an element tree the way the page's script applies it to the
// document: the same operations, the same paths, the same defaults. Fails on the first
// operation that does not fit the tree (the page then asks for a whole new frame).
Status<std::string> applyPatch(Element& root, const Json& ops);
// The element a JSON node describes (without keys, which the page never sees).
Result<Element, std::string> nodeFromJson(const Json& node);

// Whether two trees show the same document: tags, texts, attributes and properties by
// name (in any order) and children in order. Keys do not count.
bool sameDocument(const Element& a, const Element& b);

}  // namespace kl::ui
