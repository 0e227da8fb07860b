// The real window and web view when something goes wrong in the page: the policy every
// interface page carries (no inline script, no frames, no objects, inline style only as the
// renderer sets it), and a web process that ends (the interface loads again and draws the
// state as it was; after three ends within a minute a short message takes its place).

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/hub_app.h"
#include "base/json.h"
#include "gtk_support.h"
#include "host/asset_scheme.h"
#include "host/main_window.h"
#include "platform/clock.h"
#include "platform/key_value_store.h"
#include "platform/loop_glib.h"
#include "platform/random.h"
#include "ui/shell/hub_shell.h"

namespace kl::host {
namespace {

using testing::callInPage;
using testing::runUntil;

// How many "ready" messages the page has sent (one per load of the interface).
struct PageMessages {
    std::vector<std::string> all;
    // Recounts the whole list on every call and nothing clears it, so the result is a running
    // total: 1 after the first load, 2 after one reload. The tests wait for exact totals on that
    // basis.
    int readies() const {
        int count = 0;
        for (const std::string& text : all) {
            auto parsed = parseJson(text);
            // A text that does not parse, or has another type, adds 0; the check of parsed comes
            // first because only a parsed value may be dereferenced.
            count += parsed && jsonString(*parsed, "type") == "ready" ? 1 : 0;
        }
        return count;
    }
};

// The callback keeps a reference to messages, so the list has to outlive the window built from
// these options. Opening an external link does nothing here.
MainWindowOptions optionsFor(PageMessages& messages) {
    MainWindowOptions options;
    options.pageBridgeFolder = testing::pageBridgeFolder();
    options.openExternal = [](const std::string&) {};
    options.onPageMessage = [&messages](std::string text) { messages.all.push_back(text); };
    return options;
}

// Waits for the interface's own script to report ready, then adds one element of each refused kind
// from inside the page and reads back what took effect. Waiting first shows that the policy does
// not simply block everything.
TEST(InterfacePagePolicy, LetsTheInterfaceRunAndNothingInlineFramedOrEmbedded) {
    PageMessages messages;
    MainWindow main(optionsFor(messages));
    gtk_widget_show_all(GTK_WIDGET(main.window()));
    main.loadInterface();
    ASSERT_TRUE(runUntil([&] { return messages.readies() == 1; }))
        << "the interface's own script did not run under the policy";

    // The violation listener is registered before the first element is added, or early reports
    // would be lost. The script then pauses 400 ms so that the frame, the object and the reports
    // have time to arrive before the results are collected.
    std::string report = callInPage(main.view(), R"JS(
        const violations = [];
        document.addEventListener('securitypolicyviolation',
                                  (e) => violations.push(e.effectiveDirective));
        const script = document.createElement('script');
        script.textContent = 'window.inlineRan = true;';
        document.body.append(script);
        const handler = document.createElement('button');
        handler.setAttribute('onclick', 'window.handlerRan = true;');
        document.body.append(handler);
        handler.click();
        const frame = document.createElement('iframe');
        frame.srcdoc = '<p id="framed">framed</p>';
        document.body.append(frame);
        const object = document.createElement('object');
        object.data = '/favicon.svg';
        object.type = 'image/svg+xml';
        document.body.append(object);
        const sheet = document.createElement('style');
        sheet.textContent = '#root { outline: 7px solid red; }';
        document.head.append(sheet);
        // What the renderer does: a style attribute (a progress bar's width).
        const styled = document.createElement('div');
        styled.setAttribute('style', 'width: 40px; height: 3px');
        document.body.append(styled);
        await new Promise((resolve) => setTimeout(resolve, 400));
        let framed;
        try {
          framed = frame.contentDocument?.getElementById('framed')?.textContent ?? null;
        } catch (e) {
          framed = null;
        }
        const answer = await fetch('/index.html');
        return JSON.stringify({
          inlineRan: window.inlineRan === true,
          handlerRan: window.handlerRan === true,
          framed,
          outline: getComputedStyle(document.getElementById('root')).outlineWidth,
          styledWidth: styled.getBoundingClientRect().width,
          violations,
          policy: answer.headers.get('content-security-policy'),
          missingPolicy: (await fetch('/no/such/file')).headers.get('content-security-policy'),
        });)JS");
    auto parsed = parseJson(report);
    ASSERT_TRUE(parsed.ok()) << report;
    const Json& r = *parsed;
    SCOPED_TRACE(report);
    EXPECT_EQ(r["inlineRan"], false);
    EXPECT_EQ(r["handlerRan"], false);
    // Refused twice over: the policy's frame-src and the navigation guard, which lets no
    // about:srcdoc navigation through.
    EXPECT_EQ(r["framed"], nullptr) << "a srcdoc frame loaded";
    // The injected sheet asks for a 7px outline on #root, so 0px means that it was not applied.
    EXPECT_EQ(r["outline"], "0px") << "an injected style sheet applied";
    EXPECT_EQ(r["styledWidth"], 40) << "the renderer's style attributes must keep working";
    // A response without the header gives null and so an empty string here, which fails the search
    // for each part below.
    std::string policy = jsonString(r, "policy").value_or("");
    for (const char* part : {"default-src 'self'", "script-src 'self'", "frame-src 'none'",
                             "object-src 'none'", "frame-ancestors 'none'"}) {
        EXPECT_NE(policy.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
    EXPECT_EQ(r["missingPolicy"], kNotFoundPolicy);
    // The list is searched as JSON text, so the order of the reports and repeated ones do not
    // matter.
    std::string violations = toJsonText(r["violations"]);
    for (const char* directive :
         {"script-src-elem", "script-src-attr", "object-src", "style-src-elem"}) {
        EXPECT_NE(violations.find(directive), std::string::npos) << directive;
    }
}

// A window whose clock the test moves.
struct CrashRig {
    // Declared before main, as is nowMs, so that the window is destroyed first: its callbacks use
    // both.
    PageMessages messages;
    std::int64_t nowMs = 1'000'000;
    std::unique_ptr<MainWindow> main;

    CrashRig() {
        MainWindowOptions options = optionsFor(messages);
        // The lambda holds this, so the rig must stay where it was built; copying or moving it
        // would leave the window reading another object's clock.
        options.monotonicMs = [this] { return nowMs; };
        options.interfaceLostMessage = [] { return std::string(kInterfaceLostEn); };
        main = std::make_unique<MainWindow>(std::move(options));
        gtk_widget_show_all(GTK_WIDGET(main->window()));
    }

    // Ends the web process and waits until the window has dealt with it.
    void endWebProcess() {
        // The count is taken before the process is ended, so the wait below can only be met by
        // this end and not by an earlier one.
        int ends = main->webProcessEnds();
        webkit_web_view_terminate_web_process(main->view());
        // A failed ASSERT leaves only this helper; the calling test carries on and fails at its
        // own next check.
        ASSERT_TRUE(runUntil([&] { return main->webProcessEnds() > ends; }));
    }
};

TEST(WebProcessEnds, TheInterfaceLoadsAgainEachTimeWhileItIsRare) {
    CrashRig rig;
    rig.main->loadInterface();
    ASSERT_TRUE(runUntil([&] { return rig.messages.readies() == 1; }));
    // Four ends, at 0, 31, 62 and 93 seconds on the test's clock. The first and third of any three
    // in a row are 62 seconds apart, just outside the minute.
    for (int expected = 2; expected <= 5; ++expected) {
        SCOPED_TRACE(expected);
        rig.endWebProcess();
        ASSERT_TRUE(runUntil([&] { return rig.messages.readies() == expected; }))
            << "the interface was not loaded again";
        EXPECT_FALSE(rig.main->showsInterfaceLost());
        rig.nowMs += 31'000;  // two ends at most within any minute
    }
    // The web view is still the window's child; the lost message would have put a label there.
    EXPECT_EQ(gtk_bin_get_child(GTK_BIN(rig.main->window())), GTK_WIDGET(rig.main->view()));
}

// The ends fall at 0, 20 and 59 seconds on the test's clock, so all three lie within one minute.
// The first two are each followed by a reload, the third by the message.
TEST(WebProcessEnds, AThirdEndWithinAMinuteShowsAMessageInsteadOfLooping) {
    CrashRig rig;
    rig.main->loadInterface();
    ASSERT_TRUE(runUntil([&] { return rig.messages.readies() == 1; }));
    rig.endWebProcess();
    ASSERT_TRUE(runUntil([&] { return rig.messages.readies() == 2; }));
    rig.nowMs += 20'000;
    rig.endWebProcess();
    ASSERT_TRUE(runUntil([&] { return rig.messages.readies() == 3; }));
    rig.nowMs += 39'000;  // still within a minute of the first
    rig.endWebProcess();
    EXPECT_TRUE(rig.main->showsInterfaceLost());
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(rig.main->window()));
    ASSERT_TRUE(GTK_IS_LABEL(child));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(child)), kInterfaceLostEn);
    // Nothing loads any more.
    runUntil([] { return false; }, std::chrono::milliseconds(1500));
    // The condition above is never true, so the wait lasts its full 1500 ms, time enough for an
    // unwanted reload to send a fourth ready.
    EXPECT_EQ(rig.messages.readies(), 3);
}

TEST(WebProcessEnds, TheReloadedInterfaceDrawsTheStateAsItWas) {
    GlibLoop loop;
    SystemClock clock;
    SeededRandom random(9);
    MemoryKeyValueStore keyValues;
    HubPorts ports{loop,
                   clock,
                   random,
                   nullptr,
                   &keyValues,
                   nullptr,
                   makeHubConfig({}),
                   [](std::string_view, std::string_view) {}};
    HubApp hub(std::move(ports));
    PageMessages messages;
    // The window's callback needs the shell and the shell sends through the window, so the pointer
    // starts empty and is filled once the window exists. Until then messages are only recorded.
    std::unique_ptr<HubShell> shell;
    MainWindowOptions options = optionsFor(messages);
    // Replaces the callback set by optionsFor, so it has to record the text itself or readies()
    // would stay at 0.
    options.onPageMessage = [&](std::string text) {
        messages.all.push_back(text);
        if (shell) {
            shell->receive(text);
        }
    };
    MainWindow main(std::move(options));
    shell = std::make_unique<HubShell>(
        hub, [&main](const std::string& message) { main.channel().send(message); });
    hub.start();
    gtk_widget_show_all(GTK_WIDGET(main.window()));
    main.loadInterface();

    // Polls the page until its language is lang and the boot screen is gone, that is until the
    // answer reads "en-US|false". The language alone would not show that the shell had replaced
    // the boot screen.
    auto shows = [&](const char* lang) {
        return runUntil([&] {
            return callInPage(main.view(),
                              "return document.documentElement.lang + '|' + "
                              "String(!!document.querySelector('.boot-screen'));") ==
                   std::string(lang) + "|false";
        });
    };
    // The locale is changed only after the local state has loaded, so that loading cannot come in
    // after the change.
    ASSERT_TRUE(runUntil([&] { return hub.state().localStateLoaded; }));
    hub.store().update([](const AppState& state) {
        AppState next = state;
        next.settings.locale = std::string(kLocaleEnUS);
        return next;
    });
    ASSERT_TRUE(shows("en-US")) << "the shell never drew";

    webkit_web_view_terminate_web_process(main.view());
    // The first page already met shows("en-US"), so the second ready must arrive before that check
    // can say anything about the reloaded page.
    ASSERT_TRUE(runUntil([&] { return messages.readies() == 2; }));
    // The new page starts as the boot screen in Chinese; the state (English) comes back.
    EXPECT_TRUE(shows("en-US")) << "the reloaded interface did not draw the current state";
    // Closed while main still exists: main was declared after shell and is destroyed before it,
    // and the shell's send callback refers to main.
    shell->close();
}

}  // namespace
}  // namespace kl::host
