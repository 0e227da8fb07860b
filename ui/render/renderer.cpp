/*
 * Turns the state of a view into numbered messages for the page, either a whole frame or a patch
 * against the tree in m_shown. Changes and acknowledgements both lead to schedule(), which posts
 * at most one flush() at a time, and flush() renders and compares. m_inFlight holds back further
 * patches until the page acknowledges the current m_seq.
 */
#include "ui/render/renderer.h"

#include "ui/render/html.h"
#include "ui/render/patch.h"

namespace kl::ui {

namespace {

Json documentJson(const Screen& screen) {
    Json out = Json::object();
    // If a name occurs twice, the later value wins.
    for (const auto& [name, value] : screen.documentAttributes) {
        out[name] = value;
    }
    return out;
}

}  // namespace

std::string frameMessage(std::uint64_t seq, const Screen& screen, const std::string& icons) {
    Json message = Json::object();
    message["type"] = "frame";
    message["seq"] = seq;
    message["html"] = toHtml(screen.root);
    message["icons"] = icons;
    message["document"] = documentJson(screen);
    return toJsonText(message);
}

Renderer::Renderer(Loop& loop, View view, Send send, std::string icons)
    : m_loop(loop), m_view(std::move(view)), m_send(std::move(send)), m_icons(std::move(icons)) {}

Renderer::~Renderer() {
    // The task posted by schedule() captures `this`, so the lifetime guarding it is ended with the
    // object.
    m_lifetime.end();
}

void Renderer::invalidate() {
    m_dirty = true;
    schedule();
}

void Renderer::schedule() {
    // Whichever condition blocks now, a later event calls again: pageShows() when the page is
    // ready, frameApplied() when the frame is acknowledged. m_dirty keeps the change until then.
    if (!m_ready || m_inFlight || m_flushPosted || !m_dirty) {
        return;
    }
    m_flushPosted = true;
    m_loop.post(m_lifetime.guard([this] {
        // Cleared before flush(), so that a change made while it runs can post a new task.
        m_flushPosted = false;
        flush();
    }));
}

bool Renderer::receive(const Json& message) {
    std::optional<std::string> type = jsonString(message, "type");
    if (!type) {
        return false;
    }
    if (*type == "ready" || *type == "resync") {
        pageReady();
        return true;
    }
    if (*type == "applied") {
        std::optional<std::int64_t> seq = jsonInteger(message, "seq");
        // A negative number is refused before the cast, which would turn -1 into a huge sequence
        // number. The message still counts as handled, since its type was recognised.
        if (seq && *seq >= 0) {
            frameApplied(static_cast<std::uint64_t>(*seq));
        }
        return true;
    }
    return false;
}

void Renderer::pageReady() {
    m_ready = true;
    sendWhole();
}

void Renderer::pageShows(Screen screen) {
    m_ready = true;
    m_shown = std::move(screen);
    m_hasShown = true;
    // A page that has just started owes no acknowledgement for what was sent before. Marking the
    // view dirty makes flush() compare it with `screen`.
    m_inFlight = false;
    m_dirty = true;
    schedule();
}

void Renderer::frameApplied(std::uint64_t seq) {
    // An acknowledgement of an older frame (sent before a reload, say) changes nothing.
    if (!m_inFlight || seq != m_seq) {
        return;
    }
    m_inFlight = false;
    schedule();
}

// Does not wait for an outstanding frame. The new sequence number makes a late acknowledgement of
// that frame count for nothing.
void Renderer::sendWhole() {
    m_shown = m_view();
    m_hasShown = true;
    ++m_stats.renders;
    m_dirty = false;
    ++m_seq;
    std::string message = frameMessage(m_seq, m_shown, m_icons);
    m_inFlight = true;
    ++m_stats.framesSent;
    m_stats.lastMessageBytes = message.size();
    m_send(message);
}

void Renderer::flush() {
    // Checked again because a whole frame may have gone out between posting the task and running
    // it.
    if (!m_ready || m_inFlight || !m_dirty) {
        return;
    }
    Screen next = m_view();
    ++m_stats.renders;
    m_dirty = false;
    Patch patch = diff(m_shown.root, next.root);
    // The lists are compared in order, so the same attributes in another order count as a change.
    // The message then carries the full set, not the difference.
    const bool documentChanged = next.documentAttributes != m_shown.documentAttributes;
    // Nothing is sent and no sequence number is used up, so no acknowledgement is awaited and the
    // next change can be drawn at once.
    if (patch.empty() && !documentChanged) {
        return;
    }
    ++m_seq;
    Json message = Json::object();
    message["type"] = "patch";
    message["seq"] = m_seq;
    message["ops"] = patchToJson(patch);
    if (documentChanged) {
        message["document"] = documentJson(next);
    }
    // The patch points into `next`; it is serialised before `next` becomes the shown tree.
    std::string text = toJsonText(message);
    m_shown = std::move(next);
    // Set before sending, so that an acknowledgement arriving during m_send() is not ignored.
    m_inFlight = true;
    ++m_stats.patchesSent;
    m_stats.lastMessageBytes = text.size();
    m_send(text);
}

}  // namespace kl::ui
