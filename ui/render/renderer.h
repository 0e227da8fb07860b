#pragma once

// Keeps the page in step with the views. The first frame after the page reports ready is
// sent whole as HTML; after that each frame is the patch from the previous tree.
//
// Frames are paced by the page: a frame is sent only when the page has acknowledged the
// previous one (it applies at most one per animation frame), and every state change in the
// meantime only marks the view dirty. A burst of changes therefore costs one render.
// invalidate() itself renders nothing: the render runs in a task posted to the loop, so
// several changes made in one loop turn are drawn together.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/lifetime.h"
#include "platform/loop.h"
#include "ui/render/element.h"

namespace kl::ui {

// What a view draws: the tree under the page's root and the attributes of the document
// element itself (lang, data-theme).
struct Screen {
    Element root;
    std::vector<std::pair<std::string, std::string>> documentAttributes;
};

class Renderer {
public:
    using View = std::function<Screen()>;
    using Send = std::function<void(const std::string& message)>;

    struct Stats {
        std::uint64_t renders = 0;
        std::uint64_t framesSent = 0;
        std::uint64_t patchesSent = 0;
        std::uint64_t lastMessageBytes = 0;
    };

    // `icons` is the markup of the icon symbols, sent once with each whole frame.
    Renderer(Loop& loop, View view, Send send, std::string icons);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // The state changed: draw again when the page is ready for it.
    void invalidate();

    // Handles the page messages that concern frames ("ready", "applied", "resync") and
    // answers whether the message was one of them.
    bool receive(const Json& message);

    // The page (re)started or lost track: send a whole frame now.
    void pageReady();
    // The page (re)started and shows `screen` already (it was served with it): no whole
    // frame; what changed since goes as a patch from it.
    void pageShows(Screen screen);
    // The page applied the frame with this sequence number.
    void frameApplied(std::uint64_t seq);

    // The tree the page shows (or is about to show), or nullptr before the first frame.
    const Element* shown() const { return m_hasShown ? &m_shown.root : nullptr; }
    const Stats& stats() const { return m_stats; }

private:
    void schedule();
    void flush();
    void sendWhole();

    Loop& m_loop;
    View m_view;
    Send m_send;
    std::string m_icons;
    Screen m_shown;
    bool m_hasShown = false;
    bool m_ready = false;
    bool m_dirty = false;
    bool m_inFlight = false;
    bool m_flushPosted = false;
    std::uint64_t m_seq = 0;
    Stats m_stats;
    LifetimeGuard m_lifetime;
};

// The messages a Renderer sends, for the host's tests and tools.
std::string frameMessage(std::uint64_t seq, const Screen& screen, const std::string& icons);

}  // namespace kl::ui
