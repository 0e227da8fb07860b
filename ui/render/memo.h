#pragma once

// Reuse of subtrees between renders. A view that draws many similar parts (1,000 tool
// tiles, say) asks the memo for each part by key, with the inputs the part is drawn from;
// when the inputs equal those of the previous render the part is not built again, and the
// diff skips it at the cost of one pointer comparison.
//
// The memo is a cache of a pure function: what a view returns is the same with or without
// it. It belongs to the thing that renders (one per view slot) and lives on the loop thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "ui/render/element.h"

namespace kl::ui {

template <class Inputs>
class Memo {
public:
    // The part with this key for these inputs: the one built last time when the inputs are
    // equal, else build() (a function of the inputs alone) called now. The part gets `key`
    // as its key.
    //
    // `inputs` may be any value that compares with Inputs and converts to it (a tuple of
    // references, say): it is copied only when the part is built.
    template <class Probe, class Build>
    Element get(std::string_view key, const Probe& inputs, Build&& build) {
        auto it = m_entries.find(key);
        if (it != m_entries.end() && it->second.inputs == inputs) {
            it->second.generation = m_generation;
            return sharedNode(it->second.node);
        }
        Element built = std::forward<Build>(build)();
        built.key = std::string(key);
        auto node = std::make_shared<const Element>(std::move(built));
        if (it == m_entries.end()) {
            m_entries.emplace(std::string(key), Entry{Inputs(inputs), node, m_generation});
        } else {
            it->second = Entry{Inputs(inputs), node, m_generation};
        }
        return sharedNode(std::move(node));
    }

    // Forgets the parts that were not asked for since the previous call. Call once per
    // render, after the view, so that parts of removed items do not pile up.
    void sweep() {
        std::erase_if(m_entries,
                      [&](const auto& entry) { return entry.second.generation != m_generation; });
        ++m_generation;
    }

    std::size_t size() const { return m_entries.size(); }

private:
    struct Entry {
        Inputs inputs;
        std::shared_ptr<const Element> node;
        std::uint64_t generation = 0;
    };
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const {
            return std::hash<std::string_view>{}(key);
        }
    };

    std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> m_entries;
    std::uint64_t m_generation = 0;
};

}  // namespace kl::ui
