// The shell and its views as the real web view lays them out: at every window width from
// the smallest up, with a tool selected, the current view and the whole inspector fit the
// window without sideways scrolling.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/hub_app.h"
#include "app/shell_state.h"
#include "gtk_support.h"
#include "host/main_window.h"
#include "platform/clock.h"
#include "platform/loop_glib.h"
#include "platform/random.h"
#include "platform/worker.h"
#include "tests/core/test_manifests.h"
#include "ui/shell/hub_shell.h"

namespace kl::host {
namespace {

using testing::callInPage;
using testing::LoadCounter;
using testing::runUntil;

// Starts from the valid manifest for the id and replaces just the display name and the icon key.
// Calling value() relies on manifestFromJson accepting the result.
ToolManifest tool(const std::string& id, const std::string& zh, const std::string& en,
                  const std::string& iconKey) {
    Json entry = kl::testing::validManifestJson(id);
    entry["displayName"] = {{"zh-CN", zh}, {"en-US", en}};
    entry["iconKey"] = iconKey;
    return manifestFromJson(std::move(entry)).value();
}

// Joins a real HubShell to a real web view over a store filled by hand. Page messages reach the
// shell through onPageMessage, and the shell answers through the window's channel. The constructor
// waits for the interface's first load to finish, so a test can start with show().
class LayoutTest : public ::testing::Test {
protected:
    LayoutTest() {
        HubPorts ports{loop, clock, *random, nullptr, nullptr, nullptr, makeHubConfig({})};
        ports.worker = &worker;
        ports.warn = [](std::string_view, std::string_view) {};
        app = std::make_unique<HubApp>(std::move(ports));
        MainWindowOptions options;
        options.pageBridgeFolder = testing::pageBridgeFolder();
        options.onPageMessage = [this](std::string message) {
            // The window is created before the shell, and the destructor resets the shell first,
            // so a message may find no shell; it is then dropped.
            if (shell) {
                shell->receive(message);
            }
        };
        main = std::make_unique<MainWindow>(std::move(options));
        shell = std::make_unique<HubShell>(
            *app, [this](const std::string& message) { main->channel().send(message); });

        auto catalogue = std::make_shared<std::vector<ToolManifest>>();
        catalogue->push_back(
            tool("screenshot_ocr", "截图文字识别", "Screenshot OCR", "screenshot-ocr"));
        catalogue->push_back(tool("batch_rename", "批量重命名", "Batch Rename", "batch-rename"));
        catalogue->push_back(
            tool("receipt_parser", "票据解析", "Receipt Parser", "receipt-parser"));
        // The state is put in place before the page loads. The selected tool is also the one with
        // the running download and the one whose detail route the test opens, so its id has to
        // match in all these places.
        app->store().update([catalogue](const AppState& state) {
            AppState next = state;
            next.catalogue = catalogue;
            next.localStateLoaded = true;
            DownloadTask task;
            task.id = "task-1";
            task.toolId = "batch_rename";
            task.status = TaskStatusKind::Downloading;
            task.progressPercent = 42;
            task.sizeBytes = 12345678;
            next.runtime.downloadTasks = {task};
            return withSelectedTool(next, "batch_rename");
        });

        // Attached before loadInterface() so that the end of the load cannot be missed;
        // waitBeyond(0) then means that at least one load has finished.
        LoadCounter loads(main->view());
        gtk_window_resize(main->window(), kWindowWidth, kWindowHeight);
        gtk_widget_show_all(GTK_WIDGET(main->window()));
        main->loadInterface();
        EXPECT_TRUE(loads.waitBeyond(0));
    }
    // Closes the shell while the app it was built on and the window it sends through still exist.
    ~LayoutTest() override {
        shell->close();
        shell.reset();
    }

    // Shows the route and waits until the page draws its view.
    void show(const std::string& fragment, const std::string& viewClass) {
        // Both arguments are pasted into single-quoted script strings, so neither may contain a
        // quote. The answer is ignored here, since the wait below decides whether the view came
        // up.
        callInPage(main->view(), "location.hash = '#" + fragment + "';");
        // The condition runs the main loop itself, because callInPage waits in a runUntil of its
        // own. The outer deadline is looked at between such calls, so the wait can last longer
        // than its timeout.
        ASSERT_TRUE(runUntil([&] {
            return callInPage(main->view(),
                              "return String(!!document.querySelector('." + viewClass +
                                  "') && !!document.querySelector('.kl-inspector-panel'));") ==
                   "true";
        })) << fragment;
    }

    // Waits for the page's own innerWidth, since the new size reaches the page some time after the
    // request to GTK. A failed assertion leaves this helper alone; the calling loop still goes on
    // to measure.
    void resize(int width) {
        gtk_window_resize(main->window(), width, kWindowHeight);
        ASSERT_TRUE(runUntil([&] {
            return callInPage(main->view(), "return String(innerWidth);") == std::to_string(width);
        })) << width;
    }

    // How much the view, the inspector or the whole document stick out sideways (0 when
    // everything fits), measured in the page once two measurements in a row agree.
    Json overflow() {
        // Starts out as an empty value that no real report equals, so at least two measurements
        // are taken. Views sticking out by 14, 0 and 0 pixels take three rounds and answer 0.
        // After ten rounds without agreement the latest measurement is returned as it is.
        Json last;
        for (int i = 0; i < 10; ++i) {
            Json now = measureOverflow();
            if (now == last) {
                break;
            }
            last = std::move(now);
        }
        return last;
    }

    // The inspector is judged by its right edge against the window, rounded up so that a fraction
    // of a pixel counts: an edge at 1080.5 in a window 1080 wide gives 1, one at 1075 gives 0. If
    // an element is not in the page, the script throws, and the "error: …" text then fails to
    // parse as JSON.
    Json measureOverflow() {
        std::string report = callInPage(main->view(), R"JS(
            // Reading the sizes lays the page out; the pause lets a frame of the shell that is
            // still arriving land between two measurements.
            await new Promise((done) => setTimeout(done, 30));
            const panel = document.querySelector('.workspace-panel');
            const main = document.querySelector('.workspace-main');
            const inspector = document.querySelector('.kl-inspector-panel').getBoundingClientRect();
            const out = (e) => Math.max(0, e.scrollWidth - e.clientWidth);
            return JSON.stringify({
              panel: out(panel),
              view: out(main),
              page: out(document.scrollingElement),
              inspector: Math.max(0, Math.ceil(inspector.right - innerWidth)),
            });)JS");
        auto parsed = parseJson(report);
        EXPECT_TRUE(parsed.ok()) << report;
        return parsed.ok() ? *parsed : Json();
    }

    // Members are destroyed in reverse order, so the app goes before the loop, clock, random
    // source and worker its ports were built from, and after the window and the shell.
    GlibLoop loop;
    SystemClock clock;
    std::unique_ptr<Random> random = makeSystemRandom();
    InlineWorker worker;
    std::unique_ptr<HubApp> app;
    std::unique_ptr<MainWindow> main;
    std::unique_ptr<HubShell> shell;
};

// Goes through seven views at eight widths each. The widths run downwards, so every view after the
// first is opened at 760, the width the previous one ended on, and is then widened to 1280.
TEST_F(LayoutTest, TheViewAndTheInspectorFitSideBySideOrStackedAtEveryWidth) {
    // Compared as a whole, so a failure prints which of the four parts sticks out and by how many
    // pixels.
    const Json fits = {{"panel", 0}, {"view", 0}, {"page", 0}, {"inspector", 0}};
    struct Shown {
        const char* locale;
        const char* fragment;
        const char* viewClass;
    };
    // Every view in English, whose words are the longer ones, and the widest two in Chinese.
    const Shown shown[] = {
        {"en-US", "/library", "library-view"},
        {"en-US", "/home", "home-view"},
        {"en-US", "/tools/batch_rename", "tool-detail-view"},
        {"en-US", "/downloads", "downloads-view"},
        {"en-US", "/settings", "settings-view"},
        {"zh-CN", "/library", "library-view"},
        {"zh-CN", "/tools/batch_rename", "tool-detail-view"},
    };
    // The default width, the edges of the width classes and the widths just above them
    // where the view has the least room beside the inspector.
    const int widths[] = {1280, 1120, 1081, 1080, 1000, 961, 960, 760};
    for (const Shown& view : shown) {
        const std::string locale = view.locale;
        // The locale is set before the route is opened. show() looks for the view's class and not
        // its text, so it cannot tell whether the words have changed yet; the repeated measuring
        // in overflow() gives late frames time to land.
        app->store().update([locale](const AppState& state) { return withLocale(state, locale); });
        show(view.fragment, view.viewClass);
        for (int width : widths) {
            SCOPED_TRACE(locale + " " + view.fragment + " at " + std::to_string(width));
            resize(width);
            EXPECT_EQ(overflow(), fits);
        }
    }
}

}  // namespace
}  // namespace kl::host
