/*
 * Drives a renderer with a hand-run loop and records what it sends, to check when it draws and
 * what goes out. A change calls invalidate(), the loop runs the pending draw, and the view is sent
 * as a whole frame first and as patches afterwards. Only one message is out at a time: the next
 * waits until frameApplied() reports the current sequence number. Most tests therefore follow the
 * order change, invalidate, run the loop, acknowledge.
 */
#include "ui/render/renderer.h"

#include <gtest/gtest.h>

#include "platform/manual_loop.h"
#include "ui/render/html.h"
#include "ui/render/patch.h"

namespace kl::ui {
namespace {

// A view over a counter and a language, and the messages the renderer sends.
struct Harness {
    // Members are built in this order and destroyed in reverse. The renderer comes last because it
    // takes the loop by reference and its callbacks use the counter, the language and the sent
    // list.
    ManualLoop loop;
    int counter = 0;
    std::string lang = "zh-CN";
    std::vector<Json> sent;
    Renderer renderer{loop,
                      [this] {
                          return Screen{el("main").add(el("p").addText(std::to_string(counter))),
                                        {{"lang", lang}, {"data-theme", "light"}}};
                      },
                      [this](const std::string& text) { sent.push_back(parseJson(text).value()); },
                      "<symbol id=\"kl-glyph-x\"></symbol>"};

    // Acknowledges the newest message, so at least one must have been sent.
    void ack() { renderer.frameApplied(sent.back()["seq"].get<std::uint64_t>()); }
};

TEST(Renderer, SendsNothingUntilThePageIsReadyThenAWholeFrame) {
    Harness h;
    h.renderer.invalidate();
    h.loop.runPending();
    EXPECT_TRUE(h.sent.empty());

    // The frame goes out during receive() itself; the loop is not run again before the check.
    ASSERT_TRUE(h.renderer.receive(Json{{"type", "ready"}, {"fragment", ""}}));
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(h.sent[0]["type"], "frame");
    EXPECT_EQ(h.sent[0]["html"], "<main><p>0</p></main>");
    EXPECT_EQ(h.sent[0]["icons"], "<symbol id=\"kl-glyph-x\"></symbol>");
    EXPECT_EQ(h.sent[0]["document"], (Json{{"lang", "zh-CN"}, {"data-theme", "light"}}));
    // False tells the caller that the message is not one the renderer handles.
    EXPECT_FALSE(h.renderer.receive(Json{{"type", "event"}}));
}

TEST(Renderer, ABurstOfChangesWhileAFrameIsOutCostsOneRender) {
    Harness h;
    h.renderer.pageReady();
    // The first frame is never acknowledged here, so the five changes only leave the view marked
    // as out of date. The acknowledgement then allows one draw, which reads the counter at 5 and
    // skips 1 to 4.
    for (int i = 0; i < 5; ++i) {
        ++h.counter;
        h.renderer.invalidate();
        h.loop.runPending();
    }
    EXPECT_EQ(h.sent.size(), 1u) << "nothing more before the page acknowledges";
    EXPECT_EQ(h.renderer.stats().renders, 1u);

    h.ack();
    h.loop.runPending();
    ASSERT_EQ(h.sent.size(), 2u);
    EXPECT_EQ(h.renderer.stats().renders, 2u);
    EXPECT_EQ(h.sent[1]["type"], "patch");
    EXPECT_EQ(h.sent[1]["seq"], h.sent[0]["seq"].get<int>() + 1);
    EXPECT_EQ(toJsonText(h.sent[1]["ops"]), R"([["setText",[0,0],"5"]])");
    // The language and theme did not change, so the patch leaves them out.
    EXPECT_FALSE(h.sent[1].contains("document"));
}

TEST(Renderer, ChangesInOneLoopTurnAreDrawnTogether) {
    Harness h;
    h.renderer.pageReady();
    h.ack();
    h.counter = 7;
    h.renderer.invalidate();
    h.lang = "en-US";
    h.renderer.invalidate();
    h.loop.runPending();
    ASSERT_EQ(h.sent.size(), 2u);
    EXPECT_EQ(h.sent[1]["document"]["lang"], "en-US");
    // The page, patched from what the first frame showed, shows both changes.
    Element page = el("main").add(el("p").addText("0"));
    ASSERT_TRUE(applyPatch(page, h.sent[1]["ops"]).ok());
    EXPECT_EQ(page, el("main").add(el("p").addText("7"))) << toHtml(page);
}

TEST(Renderer, AnUnchangedViewSendsNothingAndStaleAcknowledgementsAreIgnored) {
    Harness h;
    h.renderer.pageReady();
    // No frame has the number 99, so the first one still counts as out and the change below has to
    // wait.
    h.renderer.frameApplied(99);
    h.counter = 1;
    h.renderer.invalidate();
    h.loop.runPending();
    EXPECT_EQ(h.sent.size(), 1u) << "the frame is still out";
    h.ack();
    h.loop.runPending();
    ASSERT_EQ(h.sent.size(), 2u);
    h.ack();
    h.renderer.invalidate();
    h.loop.runPending();
    EXPECT_EQ(h.sent.size(), 2u) << "nothing changed, nothing sent";
}

TEST(Renderer, AResyncSendsAWholeFrameOfTheCurrentState) {
    Harness h;
    h.renderer.pageReady();
    h.counter = 3;
    h.renderer.invalidate();
    // A resync does not wait for the outstanding frame or for the loop: the page has lost track,
    // so a patch would have nothing to build on.
    ASSERT_TRUE(h.renderer.receive(Json{{"type", "resync"}, {"reason", "no node"}}));
    ASSERT_EQ(h.sent.size(), 2u);
    EXPECT_EQ(h.sent[1]["type"], "frame");
    EXPECT_EQ(h.sent[1]["html"], "<main><p>3</p></main>");
    // The acknowledgement of the first frame no longer counts.
    h.renderer.frameApplied(h.sent[0]["seq"].get<std::uint64_t>());
    // The second frame is still out, so this change stays unsent.
    h.counter = 4;
    h.renderer.invalidate();
    h.loop.runPending();
    EXPECT_EQ(h.sent.size(), 2u);
}

TEST(Renderer, APendingRenderOutlivesNoRenderer) {
    ManualLoop loop;
    int sends = 0;
    {
        Renderer renderer(
            loop,
            [] {
                return Screen{el("main"), {}};
            },
            [&](const std::string&) { ++sends; }, "");
        renderer.pageReady();
        // This frees the renderer to draw again, so that invalidate() leaves work in the loop when
        // the scope ends.
        renderer.frameApplied(1);
        renderer.invalidate();
    }
    // The loop outlives the renderer, and the work left in it must not reach the destroyed object.
    // The one send is the first frame.
    loop.runPending();
    EXPECT_EQ(sends, 1);
}

}  // namespace
}  // namespace kl::ui
