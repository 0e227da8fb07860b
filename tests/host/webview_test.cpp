// The web view side of the host with a real WebKitGTK view: the page channel, the navigation
// guard, the interface scheme and the boot screen as the page lays it out.

#include <algorithm>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/encoding.h"
#include "base/json.h"
#include "gtk_support.h"
#include "host/asset_scheme.h"
#include "host/embedded_assets.h"
#include "host/main_window.h"
#include "host/page_channel.h"
#include "host/window_icon.h"

// Last: Xlib's macros (None, Status, Bool) would clash with names in the headers above.
#include <gdk/gdkx.h>

#include "tests/host/x11_icon.h"

namespace kl::host {
namespace {

using testing::callInPage;
using testing::LoadCounter;
using testing::runUntil;

// Our own page at kitelane://app/index.html: it sends a few messages (two of them without a
// string detail), echoes what it receives, and has a same-origin subframe that tries to send
// too. It sends "after-subframe" once the subframe has run, so a relayed subframe message
// would arrive before it.
constexpr char kChannelPage[] = R"HTML(<!doctype html><html><body><script>
  const send = (detail) => document.dispatchEvent(new CustomEvent('kitelane:send', {detail}));
  document.addEventListener('kitelane:receive', (event) => {
    send(JSON.stringify({echo: JSON.parse(event.detail), type: typeof event.detail}));
  });
  send({notAString: true});
  send(42);
  send('{"hello":"page"}');
</script>
<iframe srcdoc="<script>document.dispatchEvent(new CustomEvent('kitelane:send', {detail: '{&quot;from&quot;:&quot;subframe&quot;}'}))</script>"
        onload="send('{&quot;after&quot;:&quot;subframe&quot;}')"></iframe>
</body></html>)HTML";

// A page of another origin that tries every way to reach the host.
constexpr char kForeignPage[] = R"HTML(<!doctype html><html><body><script>
  window.received = false;
  document.addEventListener('kitelane:receive', () => { window.received = true; });
  try { window.webkit.messageHandlers.kitelane.postMessage('{"from":"foreign-direct"}'); } catch (e) {}
  document.dispatchEvent(new CustomEvent('kitelane:send', {detail: '{"from":"foreign-event"}'}));
</script></body></html>)HTML";

// Serves the channel page under one path and nullopt for anything else. The lambda captures
// nothing, so the scheme may keep it for as long as the context lives.
AssetLookup channelPageAssets() {
    return [](std::string_view path) -> std::optional<ServedFile> {
        if (path == "/index.html") {
            return ServedFile{"text/html", kChannelPage};
        }
        return std::nullopt;
    };
}

// A bare view with the scheme and the channel but without the navigation guard, so that a
// test can put a foreign page into it.
class ChannelView : public ::testing::Test {
protected:
    // The order matters: the scheme and the page bridge are set up on the context before a view is
    // created from it, and the channel comes last because it needs the finished view. The
    // ephemeral context keeps its website data in memory, so one test leaves nothing on disk for
    // the next.
    ChannelView() {
        WebKitWebContext* context = webkit_web_context_new_ephemeral();
        registerInterfaceScheme(context, channelPageAssets());
        usePageBridge(context, testing::pageBridgeFolder());
        // A new widget starts with a floating reference. Sinking it makes the fixture an owner
        // alongside the container, so the view outlives the destruction of the window until the
        // destructor lets go of it.
        view = WEBKIT_WEB_VIEW(
            g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr)));
        // The view holds its own reference to the context from here on.
        g_object_unref(context);
        // An offscreen window gives the view a realized, laid-out parent without putting anything
        // on the display.
        window = gtk_offscreen_window_new();
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show_all(window);
        channel = std::make_unique<PageChannel>(
            view, [this](std::string text) { messages.push_back(std::move(text)); });
    }
    ~ChannelView() override {
        // The channel goes first, while the view it was built on and the vector its callback
        // appends to still exist. Left to member order, `messages` would be destroyed before it.
        channel.reset();
        gtk_widget_destroy(window);
        g_object_unref(view);
    }

    // Runs the loop until at least `count` messages have come in. More than `count` also passes,
    // so the tests compare the whole vector afterwards to catch extra or misplaced messages.
    bool waitForMessages(std::size_t count) {
        return runUntil([&] { return messages.size() >= count; });
    }

    WebKitWebView* view;
    GtkWidget* window;
    std::unique_ptr<PageChannel> channel;
    // Received texts in order of arrival, filled from inside the loop by the channel's callback.
    std::vector<std::string> messages;
};

// The page dispatches five events in all, and two may arrive. The exact comparison proves that the
// object, the number 42 and the subframe's text were dropped, since those were sent before the
// last expected message.
TEST_F(ChannelView, CarriesJsonTextBothWaysForTheInterfaceTopFrameOnly) {
    webkit_web_view_load_uri(view, kInterfaceEntryUrl);
    ASSERT_TRUE(waitForMessages(2));
    EXPECT_EQ(messages,
              (std::vector<std::string>{R"({"hello":"page"})", R"({"after":"subframe"})"}));

    channel->send(R"({"patch":[1,"二",{"x":null}],"quote":"\"\u2028"})");
    ASSERT_TRUE(waitForMessages(3));
    // Index 2 exists because the ASSERT above ends the test when fewer than three messages came.
    auto echo = parseJson(messages[2]);
    ASSERT_TRUE(echo.ok()) << messages[2];
    // The page must see the detail as text that it parses itself, not as a ready-made object.
    EXPECT_EQ(echo->at("type"), "string");
    // Both sides are compared as parsed values, so it does not matter whether the page writes
    // U+2028 back as an escape or as the bare character.
    EXPECT_EQ(echo->at("echo"), Json::parse(R"({"patch":[1,"二",{"x":null}],"quote":"\"\u2028"})"));

    // The page's own scripts cannot reach the host's handler directly.
    EXPECT_EQ(callInPage(view, "return typeof window.webkit?.messageHandlers?.kitelane;"),
              "undefined");
}

// Each case loads the foreign page, checks both directions, then returns to the interface page in
// the same view. That second load gives a message that must arrive, which turns "nothing came"
// into something the test can observe.
TEST_F(ChannelView, PagesOfOtherOriginsReachNothing) {
    // Base64 spares the markup from percent-encoding. The string has to outlive the cases, which
    // capture it by reference.
    const std::string dataUri = "data:text/html;base64," + base64Encode(kForeignPage);
    struct Case {
        const char* name;
        std::function<void()> load;
    };
    // The base address given to load_html supplies the foreign origin without any request to that
    // host.
    const Case cases[] = {
        {"another origin",
         [&] { webkit_web_view_load_html(view, kForeignPage, "http://foreign.test/"); }},
        {"a data page at the top", [&] { webkit_web_view_load_uri(view, dataUri.c_str()); }},
    };
    // Created before the first load so that no finished load goes uncounted.
    LoadCounter loads(view);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case ended with two messages from the interface page, which would satisfy
        // this case's wait at once.
        messages.clear();
        // Taken before the load starts, so the wait below can be met only by a load that finishes
        // after this point.
        int before = loads.finished();
        c.load();
        ASSERT_TRUE(loads.waitBeyond(before));
        EXPECT_EQ(callInPage(view, "return typeof window.webkit?.messageHandlers?.kitelane;"),
                  "undefined");
        channel->send(R"({"to":"foreign"})");
        // The page sets the flag to false itself and raises it on any receive event. String() is
        // there because the result is compared as text.
        EXPECT_EQ(callInPage(view, "return String(window.received);"), "false");

        // Our page afterwards: its messages arrive, and nothing of the foreign page's came
        // before them.
        before = loads.finished();
        webkit_web_view_load_uri(view, kInterfaceEntryUrl);
        ASSERT_TRUE(loads.waitBeyond(before));
        ASSERT_TRUE(waitForMessages(2));
        EXPECT_EQ(messages,
                  (std::vector<std::string>{R"({"hello":"page"})", R"({"after":"subframe"})"}));
    }
}

// The real main window with the embedded interface.
class MainWindowTest : public ::testing::Test {
protected:
    // The external opener is replaced by one that records addresses, so no browser starts and the
    // tests can check what was handed over. The counter needs the window's view and is therefore
    // made after it.
    MainWindowTest() {
        MainWindowOptions options;
        options.pageBridgeFolder = testing::pageBridgeFolder();
        options.openExternal = [this](const std::string& uri) { opened.push_back(uri); };
        main = std::make_unique<MainWindow>(std::move(options));
        loads = std::make_unique<LoadCounter>(main->view());
    }

    // For the first load of a fixture only: waitBeyond(0) is already satisfied once one load has
    // finished, so later loads need their own wait. A failed ASSERT leaves just this helper and
    // the calling test carries on, and ASSERT requires the helper to return void.
    void loadInterface() {
        main->loadInterface();
        ASSERT_TRUE(loads->waitBeyond(0));
        ASSERT_STREQ(webkit_web_view_get_uri(main->view()), "kitelane://app/index.html");
    }

    std::unique_ptr<MainWindow> main;
    // Declared after `main` so that it is destroyed first, while the view it counts on still
    // exists.
    std::unique_ptr<LoadCounter> loads;
    std::vector<std::string> opened;
};

TEST_F(MainWindowTest, IsConfiguredAsTheHubsWindow) {
    EXPECT_STREQ(gtk_window_get_title(main->window()), "Kitelane");
    int width = 0;
    int height = 0;
    // The default size can be read without showing the window, so the result does not depend on a
    // window manager.
    gtk_window_get_default_size(main->window(), &width, &height);
    EXPECT_EQ(width, 1120);
    EXPECT_EQ(height, 720);
    EXPECT_TRUE(gtk_window_get_resizable(main->window()));
    EXPECT_EQ(gtk_bin_get_child(GTK_BIN(main->window())), GTK_WIDGET(main->view()));
    // The getter lends the icon without passing on a reference, so there is nothing to unref here.
    GdkPixbuf* icon = gtk_window_get_icon(main->window());
    ASSERT_NE(icon, nullptr) << "the window starts with the small application icon";
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 16);
}

TEST_F(MainWindowTest, ServesTheEmbeddedInterfaceWithHashedAssetsAndPlain404s) {
    loadInterface();
    // The asset names are read from the loaded document because their middle part is a hash. The
    // script gathers everything into one JSON text, so a single round trip covers all checks.
    std::string report = callInPage(main->view(), R"JS(
        const script = document.querySelector('script[src^="/assets/"]').getAttribute('src');
        const style = document.querySelector('link[rel=stylesheet]').getAttribute('href');
        const get = async (path) => {
          const r = await fetch(path);
          return {status: r.status, type: r.headers.get('content-type'), body: await r.text()};
        };
        return JSON.stringify({
          script, style,
          scriptStatus: (await get(script)).status,
          styleStatus: (await get(style)).status,
          unhashed: await get('/assets/app.js'),
          missing: await get('/no/such/file'),
          svg: (await get('/favicon.svg')).type,
          ico: (await get('/favicon.ico')).status,
          root: (await get('/')).body === (await get('/index.html')).body,
          origin: location.origin,
        });)JS");
    auto parsed = parseJson(report);
    ASSERT_TRUE(parsed.ok()) << report;
    Json r = *parsed;
    SCOPED_TRACE(report);
    const std::string script = jsonString(r, "script").value_or("");
    const std::string style = jsonString(r, "style").value_or("");
    EXPECT_TRUE(script.starts_with("/assets/app-") && script.ends_with(".js"));
    EXPECT_TRUE(style.starts_with("/assets/app-") && style.ends_with(".css"));
    EXPECT_EQ(r["scriptStatus"], 200);
    EXPECT_EQ(r["styleStatus"], 200);
    // A file name without its hash is treated like one that never existed: the same status, type
    // and body.
    for (const char* key : {"unhashed", "missing"}) {
        EXPECT_EQ(r[key]["status"], 404);
        EXPECT_TRUE(jsonString(r[key], "type").value_or("").starts_with("text/plain"));
        EXPECT_EQ(r[key]["body"], "Not Found");
    }
    EXPECT_EQ(r["svg"], "image/svg+xml");
    EXPECT_EQ(r["ico"], 200);
    EXPECT_EQ(r["root"], true);
    // A page with an opaque origin would report "null" here, so this also shows that the custom
    // scheme has a real origin.
    EXPECT_EQ(r["origin"], "kitelane://app");
}

TEST_F(MainWindowTest, TheBootScreenIsLaidOutAsDrawn) {
    // The window gets its size and is shown before the load, so the page is measured in a view
    // that has already been allocated space.
    gtk_window_resize(main->window(), 1120, 720);
    gtk_widget_show_all(GTK_WIDGET(main->window()));
    loadInterface();
    // Bounding boxes can be fractional, so `box` rounds them to whole pixels before they are
    // compared.
    std::string report = callInPage(main->view(), R"JS(
        const box = (selector) => {
          const r = document.querySelector(selector).getBoundingClientRect();
          return [Math.round(r.width), Math.round(r.height)];
        };
        const slider = getComputedStyle(document.querySelector('.boot-slider'));
        const screen = document.querySelector('.boot-screen');
        return JSON.stringify({
          lang: document.documentElement.lang,
          title: document.title,
          label: screen.getAttribute('aria-label'),
          background: getComputedStyle(screen).backgroundColor,
          fills: box('.boot-screen'),
          window: [innerWidth, innerHeight],
          mark: box('.boot-mark'),
          logo: box('.boot-mark img'),
          logoLoaded: document.querySelector('.boot-mark img').naturalWidth > 0,
          text: document.querySelector('.boot-title').textContent,
          track: box('.boot-track'),
          slider: box('.boot-slider'),
          animation: [slider.animationDuration, slider.animationTimingFunction,
                      slider.animationIterationCount],
          scrolls: document.scrollingElement.scrollHeight > innerHeight ||
                   getComputedStyle(document.body).overflow !== 'hidden',
        });)JS");
    auto parsed = parseJson(report);
    ASSERT_TRUE(parsed.ok()) << report;
    Json r = *parsed;
    SCOPED_TRACE(report);
    EXPECT_EQ(r["lang"], "zh-CN");
    EXPECT_EQ(r["title"], "Kitelane");
    EXPECT_EQ(r["label"], "Kitelane");
    EXPECT_EQ(r["background"], "rgb(244, 247, 251)");
    // Compared with the viewport the page itself reports rather than with 1120 by 720, so the
    // check holds whatever size the window was really given.
    EXPECT_EQ(r["fills"], r["window"]);
    EXPECT_EQ(r["mark"], Json::array({48, 48}));
    EXPECT_EQ(r["logo"], Json::array({30, 30}));
    // The 30 by 30 box could come from styling alone. A natural width above zero shows that the
    // image was fetched and decoded.
    EXPECT_EQ(r["logoLoaded"], true);
    EXPECT_EQ(r["text"], "Kitelane");
    EXPECT_EQ(r["track"], Json::array({128, 4}));
    EXPECT_EQ(r["slider"], Json::array({44, 4}));
    EXPECT_EQ(r["animation"], Json::array({"0.98s", "ease-in-out", "infinite"}));
    // False needs both halves: the content fits the viewport height, and the body hides its
    // overflow.
    EXPECT_EQ(r["scrolls"], false);
}

TEST_F(MainWindowTest, TheBootBarStandsStillWhenLessMotionIsAsked) {
    // GTK's animation switch is what the web view reports as prefers-reduced-motion.
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    // The switch is set before the load, so the page's styles see it from the start.
    loadInterface();
    std::string report = callInPage(main->view(), R"JS(
        const slider = document.querySelector('.boot-slider');
        const track = document.querySelector('.boot-track');
        return JSON.stringify({
          reduced: matchMedia('(prefers-reduced-motion: reduce)').matches,
          animation: getComputedStyle(slider).animationName,
          offset: slider.getBoundingClientRect().left - track.getBoundingClientRect().left,
        });)JS");
    // The setting is shared by the whole process. It is put back before the first ASSERT below,
    // which could otherwise leave the test early and carry it into later ones.
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", TRUE, nullptr);
    auto parsed = parseJson(report);
    ASSERT_TRUE(parsed.ok()) << report;
    EXPECT_EQ(parsed->at("reduced"), true) << report;
    EXPECT_EQ(parsed->at("animation"), "none") << report;
    // The resting bar is centred in its track: with the sizes checked in the layout test, (128 -
    // 44) / 2 = 42.
    EXPECT_EQ(parsed->at("offset"), 42) << report;
}

TEST_F(MainWindowTest, TellsOnceWhenTheInterfaceHasShownOrAfterAWhileUnseen) {
    // On screen: after the first draw once the interface has loaded.
    gtk_widget_show_all(GTK_WIDGET(main->window()));
    int shown = 0;
    // Registered before the load, so the callback is waiting when the interface appears.
    main->whenInterfaceShown([&] { ++shown; });
    loadInterface();
    ASSERT_TRUE(runUntil([&] { return shown > 0; }, std::chrono::milliseconds(2000)))
        << "no sooner than the fallback";
    main->loadInterface();  // a reload (the web process ended) does not tell again
    // The first load brought the counter to 1, so this waits for the reload.
    ASSERT_TRUE(loads->waitBeyond(1));
    // The condition is never true, so the loop runs for the full 300 ms and a second call would
    // have time to show up. The result is ignored on purpose.
    runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(shown, 1);
    bool late = false;
    main->whenInterfaceShown([&] { late = true; });
    // The loop does not run between the request and this check, so the callback has to be called
    // from within whenInterfaceShown.
    EXPECT_TRUE(late) << "asked afterwards: at once";

    // Never on screen: after the fallback delay all the same.
    MainWindowOptions options;
    options.pageBridgeFolder = testing::pageBridgeFolder();
    MainWindow hidden(std::move(options));
    bool told = false;
    hidden.whenInterfaceShown([&] { told = true; });
    hidden.loadInterface();
    // The clock is read after both calls, so a delay begun in either one has already run a little.
    // The 50 ms taken off below allows for that and for timer rounding.
    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(runUntil([&] { return told; }));
    EXPECT_GE(std::chrono::steady_clock::now() - asked,
              std::chrono::milliseconds(kInterfaceShownFallbackMs - 50));
}

TEST_F(MainWindowTest, StaysOnItsOriginAndSendsFollowedLinksToTheBrowser) {
    loadInterface();
    // A script moving the page, a script opening a window, then a followed link. Policy
    // decisions come in order, so once the link has been handed over the two before it
    // have been decided too.
    callInPage(main->view(), R"JS(
        location.href = 'https://example.invalid/taken';
        window.open('https://example.invalid/popup');
        const link = document.createElement('a');
        link.href = 'https://example.org/docs';
        document.body.append(link);
        link.click();
        return 'ok';)JS");
    ASSERT_TRUE(runUntil([&] { return !opened.empty(); }));
    // The exact comparison also shows that neither the scripted move nor the popup was passed to
    // the browser.
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.org/docs"});
    EXPECT_STREQ(webkit_web_view_get_uri(main->view()), "kitelane://app/index.html");
    // The line above asks the view and this one asks the document, so both must agree that the
    // page stayed. The single finished load below rules out a move away and back.
    EXPECT_EQ(callInPage(main->view(), "return location.href;"), "kitelane://app/index.html");
    EXPECT_EQ(loads->finished(), 1);
}

TEST(NavigationRules, AllowOnlyTheInterfaceOrigin) {
    struct Case {
        std::string uri;
        bool allowed;
    };
    const Case cases[] = {
        {"kitelane://app/index.html", true},
        {"kitelane://app/", true},
        {"kitelane://app", true},
        {"about:srcdoc", false},
        {"kitelane://app.evil/", false},
        {"kitelane://app@evil/", false},
        {"kitelane://other/index.html", false},
        {"https://example.org/", false},
        {"about:blank", false},
        {"data:text/html,x", false},
        {"file:///etc/passwd", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isAllowedNavigation(c.uri), c.allowed) << c.uri;
    }
}

}  // namespace
}  // namespace kl::host

namespace kl::host {
namespace {

// The icon the window system shows for `window`: its WM_HINTS icon pixmap's size.
std::pair<unsigned, unsigned> shownIconSize(GtkWindow* window) {
    // A widget that is not realized has no GDK window, and so no X window to ask. It gives {0, 0},
    // the same answer as a window without an icon pixmap.
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    if (surface == nullptr) {
        return {0, 0};
    }
    return testing::iconPixmapSize(GDK_DISPLAY_XDISPLAY(gdk_window_get_display(surface)),
                                   GDK_WINDOW_XID(surface));
}

using IconSize = std::pair<unsigned, unsigned>;

// The steps build on each other in one window: no window, undecodable data, a window not yet
// realized, then one on screen. The icon read from the X server is checked after each step that
// could change it.
TEST_F(MainWindowTest, TheIconStepSetsTheLargeIconOrReportsOneLine) {
    ASSERT_TRUE(GDK_IS_X11_DISPLAY(gdk_display_get_default())) << "the test reads X11 properties";
    std::ostringstream quiet;
    runWindowIconStep(nullptr, embeddedWindowIconPng(), quiet);
    EXPECT_EQ(quiet.str(), "") << "without a window the step does nothing";

    std::ostringstream corrupt;
    // The eight-byte PNG signature is intact and only the three bytes after it are junk, so the
    // data is recognised as PNG and fails in decoding.
    const unsigned char garbage[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3};
    runWindowIconStep(main->window(), garbage, corrupt);
    const std::string line = corrupt.str();
    const std::string prefix = "读取 Kitelane Hub 窗口图标失败：";
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix.
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    // The extra 1 stands for the closing newline. One character of decoder text gives prefix + 2,
    // which is the shortest line that passes.
    EXPECT_GT(line.size(), prefix.size() + 1) << "the decoder's text follows";
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    // The window manager's hints are written while the window is on screen.
    const auto showAndRead = [this] {
        // The 100 ms of loop time lets the window be mapped and its hints be written before they
        // are read back.
        gtk_widget_show(GTK_WIDGET(main->window()));
        runUntil([] { return false; }, std::chrono::milliseconds(100));
        return shownIconSize(main->window());
    };
    EXPECT_EQ(showAndRead(), (IconSize{16, 16})) << "the window keeps the icon it has";

    // Before the window exists on screen the image waits for it; afterwards it goes at once.
    gtk_widget_hide(GTK_WIDGET(main->window()));
    // Hiding only unmaps the window. Unrealizing destroys its GDK window, which brings back the
    // state before it was first shown.
    gtk_widget_unrealize(GTK_WIDGET(main->window()));
    std::ostringstream fine;
    runWindowIconStep(main->window(), embeddedWindowIconPng(), fine);
    EXPECT_EQ(fine.str(), "");
    EXPECT_EQ(showAndRead(), (IconSize{1024, 1024}));

    // Goes back to the small icon first. The large one is already showing, so without this the
    // next step would pass even if it did nothing.
    auto small = decodeIconImage(embeddedSmallIconPng());
    ASSERT_TRUE(small);
    gtk_window_set_icon(main->window(), *small);
    // The window took its own reference when the icon was set, so the one from decoding is
    // released here.
    g_object_unref(*small);
    ASSERT_EQ(showAndRead(), (IconSize{16, 16}));
    runWindowIconStep(main->window(), embeddedWindowIconPng(), fine);
    EXPECT_EQ(fine.str(), "");
    EXPECT_EQ(showAndRead(), (IconSize{1024, 1024}));

    // The pixels reach the server as they are in the image: its colours, and a mask that
    // leaves its transparent parts out.
    auto large = decodeIconImage(embeddedWindowIconPng());
    ASSERT_TRUE(large);
    std::vector<std::pair<int, int>> points;
    std::vector<testing::IconPixel> expected;
    // Borrowed from the pixbuf and valid only until the unref below, so the expected values are
    // copied out first.
    const guchar* pixels = gdk_pixbuf_read_pixels(*large);
    // Rows may be padded, so the distance between them is taken from the pixbuf and not computed
    // as width times 4.
    const int stride = gdk_pixbuf_get_rowstride(*large);
    // Steps of 61 give 17 columns from 0 to 976, with two points in each, 34 in all: one on the
    // diagonal and one on a flatter line from (0, 1023) to (976, 535).
    for (int i = 0; i < 1024; i += 61) {
        for (int y : {i, 1023 - i / 2}) {
            const guchar* p = pixels + y * stride + i * 4;
            points.emplace_back(i, y);
            // Bytes R, G, B are packed as 0xRRGGBB, so 0x12, 0x34, 0x56 become 0x123456. Alpha
            // from 128 up counts as opaque, because an X mask has just one bit per pixel.
            expected.push_back({(p[0] * 0x10000UL) | (p[1] * 0x100UL) | p[2], p[3] >= 128});
        }
    }
    g_object_unref(*large);
    // The sample must hold opaque and transparent points alike, or the mask comparison would prove
    // only one of the two.
    ASSERT_GT(std::count_if(expected.begin(), expected.end(), [](auto& e) { return e.opaque; }), 0);
    ASSERT_GT(std::count_if(expected.begin(), expected.end(), [](auto& e) { return !e.opaque; }),
              0);
    std::vector<testing::IconPixel> shown = testing::iconPixmapPixels(
        GDK_DISPLAY_XDISPLAY(gdk_display_get_default()),
        GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(main->window()))), points);
    // The reader skips points it cannot fetch and returns nothing without a pixmap and mask, so
    // equal sizes are needed before the two lists can be paired by index.
    ASSERT_EQ(shown.size(), expected.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].opaque, expected[i].opaque)
            << points[i].first << "," << points[i].second;
        // Colour is compared only where the mask shows it; under a transparent pixel it may be
        // anything.
        if (expected[i].opaque) {
            EXPECT_EQ(shown[i].rgb, expected[i].rgb) << points[i].first << "," << points[i].second;
        }
    }

    // Only the window system holds the large image: the window itself keeps none.
    GdkPixbuf* kept = gtk_window_get_icon(main->window());
    EXPECT_TRUE(kept == nullptr || gdk_pixbuf_get_width(kept) < 1024);
}

}  // namespace
}  // namespace kl::host
