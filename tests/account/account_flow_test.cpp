// The hub's account wiring end to end: the app state container with its persistence, the real
// HTTP client and the devserver's demo account service. Registration, sign-in with the
// remembered options, the automatic sign-in across a restart and later in a run, sign-out, and
// a feedback ticket from its images to its closing. The token is never written anywhere.

#include <gtest/gtest.h>

#include "app/hub_app.h"
#include "platform/http_curl.h"
#include "platform/manual_loop.h"
#include "platform/preview_resources.h"
#include "tests/account/account_rig.h"
#include "tests/account/admin_process.h"
#include "tests/state/fakes.h"
#include "tests/state/temp_folder.h"
#include "tests/support/devserver_process.h"
#include "tests/support/sign_in.h"

namespace kl {
namespace {

using namespace std::chrono_literals;

class AccountFlow : public ::testing::Test {
protected:
    // The order matters: the database path lies in the folder, and the server is started with that
    // path. If the start fails, the assertion returns early and s_server stays null.
    static void SetUpTestSuite() {
        s_folder = new testing::TempFolder();
        s_database = (s_folder->path() / "accounts.sqlite").string();
        auto started = test::DevServerProcess::start(
            {"--account-db", s_database, "--password-iterations", "1000"});
        ASSERT_TRUE(started) << started.error();
        // The raw static pointer takes over ownership here; TearDownTestSuite deletes it.
        s_server = std::move(started).value().release();
    }
    // The server goes before the folder, because its database file lies in there. Deleting a null
    // pointer does nothing, so this also holds after a failed start.
    static void TearDownTestSuite() {
        delete s_server;
        delete s_folder;
    }

    // A fresh start of the hub on the same host file, keyring and key/value store.
    std::unique_ptr<HubApp> startHub(HubApp::LaunchWork when = HubApp::LaunchWork::onceLoaded) {
        HubConfig config =
            makeHubConfig({"https://catalog.test/m.json", s_server->origin(), "", "stable"});
        // No catalogue sync at launch: its log entries are not what these tests count.
        config.autoUpdateOnLaunch = false;
        // The ports point at fixture members, so the app must not outlive the fixture; the tests
        // ensure this by keeping it in a local unique_ptr.
        HubPorts ports{loop, loop, random, &host, &keyValues, &secrets, config, warnings.sink()};
        ports.http = &http;
        ports.imageViewer = &viewer;
        ports.previews = &previews;
        ports.attachmentFolder = attachments.path();
        auto app = std::make_unique<HubApp>(std::move(ports));
        app->start(when);
        // Without this wait a test could act on settings that the saved document has yet to
        // replace. It is an EXPECT because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_TRUE(loop.runUntil([&] { return app->state().localStateLoaded; }));
        return app;
    }

    // Waits for idle, not for success, and is true at once when nothing is running. Callers
    // therefore first assert that the submit was accepted and afterwards check its result. Loading
    // the ticket list has its own waits in the tests.
    bool settle(HubApp& app) {
        return loop.runUntil(
            [&] { return !app.state().signInBusy && !app.state().feedback.feedbackSubmitting; });
    }

    // Needed before a test looks at the saved document or lets the app go to start the next one.
    // The callback writes to a local variable, so the loop has to run here until it has been
    // called.
    void flush(HubApp& app) {
        bool done = false;
        app.flush([&] { done = true; });
        ASSERT_TRUE(loop.runUntil([&] { return done; }));
    }

    // Index 0 is the newest entry: the tests read the message of the step just taken from there.
    static std::vector<std::string> logTexts(const AppState& state) {
        std::vector<std::string> texts;
        for (const AuditLogEntry& entry : state.runtime.auditLogs) {
            texts.push_back(localize(entry.message, "en-US"));
        }
        return texts;
    }

    // The token appears nowhere the hub writes: the document, the log, the warnings.
    void expectTokenNowhere(const HubApp& app) {
        const std::string& token = app.state().settings.remoteAuthorizationAccessToken;
        // An empty token would be found at position 0 of any text and fail the searches below for
        // the wrong reason. So this helper must be called while signed in, and after a flush,
        // since it needs a written document.
        ASSERT_FALSE(token.empty());
        ASSERT_TRUE(host.file);
        // Searches the recorded payloads as well as relying on the last document, so a token that
        // was written once and later overwritten still shows up.
        for (const std::string& payload : host.payloads) {
            EXPECT_EQ(payload.find(token), std::string::npos);
        }
        EXPECT_EQ(toJsonText(toJson(app.state().runtime)).find(token), std::string::npos);
        for (const auto& [text, error] : warnings.said) {
            EXPECT_EQ(error.find(token), std::string::npos);
        }
        // A key that was never written reads as empty text, which can't contain the token, so a
        // missing value passes.
        for (const auto& [key, value] : std::vector<std::pair<std::string_view, std::string>>{
                 {kLocalStateKey, keyValues.values.read(kLocalStateKey).value_or("")},
                 {kDeviceIdKey, keyValues.values.read(kDeviceIdKey).value_or("")}}) {
            EXPECT_EQ(value.find(token), std::string::npos) << key;
        }
    }

    static testing::TempFolder* s_folder;
    static std::string s_database;
    static test::DevServerProcess* s_server;

    // Declared before the members that are given the loop, so it is destroyed after them.
    ManualLoop loop;
    // The fixed seed gives each test the same starting point for its random values.
    SeededRandom random{21};
    testing::Warnings warnings;
    testing::FakeHost host{loop};
    testing::FakeSecretStore secrets{loop};
    testing::FlakyKeyValueStore keyValues;
    testing::TempFolder attachments;
    test::RecordingImageViewer viewer;
    MemoryPreviewResources previews;
    CurlHttpClient http{loop};
};

testing::TempFolder* AccountFlow::s_folder = nullptr;
std::string AccountFlow::s_database;
test::DevServerProcess* AccountFlow::s_server = nullptr;

// Two runs of the hub in one test. The inner block registers, signs out, fails once and signs in
// with the password remembered; its end destroys the first app. The second app then has only the
// saved document and the secret store to sign in from.
TEST_F(AccountFlow, RegisterSignOutSignInAndSignInByItselfAfterARestart) {
    {
        std::unique_ptr<HubApp> app = startHub();
        EXPECT_FALSE(app->state().autoSignInAttempted);

        testing::fillSignInDialog(*app, "  flow@example.com ", "password1");
        ASSERT_TRUE(app->account().submitSignIn(SignInMode::Register));
        EXPECT_TRUE(app->state().signInBusy);
        ASSERT_TRUE(settle(*app));
        const AppState& state = app->state();
        EXPECT_TRUE(isSignedIn(state.settings, state.account));
        EXPECT_FALSE(state.signInDialog.open);
        EXPECT_EQ(state.signInDialog.email, "flow@example.com");
        EXPECT_EQ(state.signInDialog.password, "");
        EXPECT_EQ(state.account.auth.accountLabel,
                  LocalizedText::of("flow@example.com", "flow@example.com"));
        EXPECT_EQ(logTexts(state)[0], "Member account registered and signed in");
        flush(*app);
        expectTokenNowhere(*app);

        app->account().askToSignOut();
        EXPECT_TRUE(app->state().signOutConfirmOpen);
        // Signing out takes effect within the call: the checks below pass without running the
        // loop.
        app->account().signOut();
        EXPECT_FALSE(app->state().signOutConfirmOpen);
        EXPECT_FALSE(isSignedIn(app->state().settings, app->state().account));
        EXPECT_EQ(logTexts(app->state())[0], "Member account signed out");

        // A wrong password: the service's text in the dialog, nothing else changes.
        app->account().setAutoLogin(true);  // also turns remember-password on
        testing::fillSignInDialog(*app, "flow@example.com", "password2");
        ASSERT_TRUE(app->account().submitSignIn(SignInMode::Login));
        ASSERT_TRUE(settle(*app));
        EXPECT_EQ(app->state().signInDialog.errorText, "邮箱或密码不正确。");
        EXPECT_TRUE(app->state().signInDialog.open);
        // Remember-password is on by now, yet the address is still not stored: the remembered
        // values are taken only from a sign-in the service accepted.
        EXPECT_EQ(app->state().settings.rememberedLoginEmail, "");

        // Only the password is typed again. The dialog stayed open with its address, and the edit
        // alone clears the error text.
        app->account().editSignInPassword("password1");
        EXPECT_EQ(app->state().signInDialog.errorText, "");
        ASSERT_TRUE(app->account().submitSignIn(SignInMode::Login));
        ASSERT_TRUE(settle(*app));
        EXPECT_TRUE(isSignedIn(app->state().settings, app->state().account));
        EXPECT_EQ(app->state().settings.rememberedLoginEmail, "flow@example.com");
        // With remember-password on, the dialog keeps the password after success; after the
        // registration above, with it off, the field was emptied.
        EXPECT_EQ(app->state().signInDialog.password, "password1");
        flush(*app);
        expectTokenNowhere(*app);
        // The password went to protected storage, not into the document.
        EXPECT_EQ(secrets.secret, "password1");
        EXPECT_EQ(host.file->find("password1"), std::string::npos);
    }

    // The next start signs in by itself once the document is loaded; in the window, once
    // the interface has shown its first frame as well.
    std::unique_ptr<HubApp> app = startHub(HubApp::LaunchWork::afterInterfaceShown);
    // Runs whatever is already due, to show that a loaded document alone does not start the
    // sign-in in this launch mode.
    loop.runPending();
    EXPECT_FALSE(app->state().autoSignInAttempted);
    // The attempt starts inside this call, so the flags can be checked before the loop runs again.
    app->interfaceShown();
    EXPECT_TRUE(app->state().autoSignInAttempted);
    EXPECT_TRUE(app->state().signInBusy);
    ASSERT_TRUE(settle(*app));
    EXPECT_TRUE(isSignedIn(app->state().settings, app->state().account));
    // Nothing filled in the dialog in this run; the address comes from the remembered settings.
    EXPECT_EQ(app->state().signInDialog.email, "flow@example.com");
    EXPECT_EQ(logTexts(app->state())[0], "Member account signed in");

    // Signing out keeps the remembered values but turns automatic sign-in off; turning it on
    // again does not sign in a second time in this run.
    app->account().signOut();
    EXPECT_TRUE(app->state().settings.rememberLoginPassword);
    EXPECT_EQ(app->state().settings.rememberedLoginEmail, "flow@example.com");
    EXPECT_EQ(app->state().settings.rememberedLoginPassword, "password1");
    EXPECT_FALSE(app->state().settings.autoLoginEnabled);
    // The attempt made at launch has used up this run's only one, although the remembered address
    // and password are still there.
    app->account().setAutoLogin(true);
    loop.runPending();
    EXPECT_FALSE(app->state().signInBusy);
    EXPECT_FALSE(isSignedIn(app->state().settings, app->state().account));
}

// The account is real but the remembered password is wrong, and automatic sign-in is off at the
// restart. Turning it on makes the attempt due in the middle of a run.
TEST_F(AccountFlow, AutomaticSignInThatComesDueLaterFailsOnceQuietly) {
    {
        std::unique_ptr<HubApp> app = startHub();
        testing::fillSignInDialog(*app, "later@example.com", "password1");
        ASSERT_TRUE(app->account().submitSignIn(SignInMode::Register));
        ASSERT_TRUE(settle(*app));
        app->account().signOut();
        // Remember a password the service will not take.
        app->store().update([](const AppState& s) {
            // Sets the values directly, because a sign-in through the dialog would remember only a
            // password the service accepts.
            AppState next = s;
            next.settings.rememberLoginPassword = true;
            next.settings.rememberedLoginEmail = "later@example.com";
            next.settings.rememberedLoginPassword = "not-the-password";
            return next;
        });
        flush(*app);
    }
    std::unique_ptr<HubApp> app = startHub();
    loop.runPending();
    EXPECT_FALSE(app->state().autoSignInAttempted);  // automatic sign-in is off

    // Counted after the start, so entries from launching don't matter: one failed attempt must add
    // exactly one, and the later toggling none.
    std::size_t entries = app->state().runtime.auditLogs.size();
    app->account().setAutoLogin(true);
    EXPECT_TRUE(app->state().autoSignInAttempted);
    ASSERT_TRUE(settle(*app));
    EXPECT_FALSE(isSignedIn(app->state().settings, app->state().account));
    // An attempt the user did not start by hand reports only to the log. The same refusal after
    // submitSignIn puts this text in the open dialog.
    EXPECT_EQ(app->state().signInDialog.errorText, "");
    EXPECT_FALSE(app->state().signInDialog.open);
    ASSERT_EQ(app->state().runtime.auditLogs.size(), entries + 1);
    const AuditLogEntry& failed = app->state().runtime.auditLogs[0];
    EXPECT_EQ(failed.status.text(), "failed");
    EXPECT_EQ(localize(failed.message, "zh-CN"), "邮箱或密码不正确。");
    EXPECT_EQ(failed.metadata, (Json{{"status", 401}}));

    // Not tried again in this run, whatever changes.
    app->account().setAutoLogin(false);
    app->account().setAutoLogin(true);
    loop.runPending();
    EXPECT_FALSE(app->state().signInBusy);
    EXPECT_EQ(app->state().runtime.auditLogs.size(), entries + 1);
}

// Follows one ticket through the real service: draft, submission, reply, staff answer, closing,
// and opening an image it carries. The preview count is checked along the way, since a draft's
// previews must be released once it is sent.
TEST_F(AccountFlow, AFeedbackTicketFromItsImagesToItsClosing) {
    std::unique_ptr<HubApp> app = startHub();
    AccountWiring& account = app->account();
    testing::fillSignInDialog(*app, "tickets@example.com", "password1");
    ASSERT_TRUE(account.submitSignIn(SignInMode::Register));
    ASSERT_TRUE(settle(*app));

    // A list left from before: the service's (empty) list replaces it.
    account.updateFeedback([](const FeedbackState& f) {
        FeedbackState next = f;
        FeedbackTicket stale;
        stale.id = "stale";
        next.tickets = makeFeedbackTicketList({stale});
        return next;
    });
    account.loadFeedbackTickets();
    // The stale ticket makes this wait meaningful: the list becomes empty only when the service's
    // answer has replaced it.
    ASSERT_TRUE(loop.runUntil([&] { return app->state().feedback.tickets->empty(); }));
    EXPECT_EQ(app->state().feedback.errorText, "");
    EXPECT_EQ(app->state().feedback.selectedTicketId, "");

    account.updateFeedback(openNewTicketDialog);
    account.updateFeedback([](const FeedbackState& f) {
        return editFeedbackDraft(f, FeedbackDraftField::Content, "  导出的文件名乱码  ");
    });
    // Four images against a limit of three: the first three are kept in order, the webp is left
    // out and the error text says so. Only the kept ones get a preview.
    account.addAttachments({test::imageFile("png", 2000), test::imageFile("jpeg", 3000),
                            test::imageFile("gif", 1000), test::imageFile("webp", 500)},
                           AttachmentTarget::NewTicket);
    EXPECT_EQ(app->state().feedback.draft.attachments.size(), 3u);
    EXPECT_EQ(app->state().feedback.errorText, "每次最多添加 3 张图片。");
    EXPECT_EQ(previews.size(), 3u);
    EXPECT_FALSE(account.pasteAttachments({PastedItem{}}, AttachmentTarget::NewTicket));

    ASSERT_TRUE(account.submitFeedbackTicket());
    ASSERT_TRUE(settle(*app));
    const FeedbackState& created = app->state().feedback;
    ASSERT_EQ(created.errorText, "");
    ASSERT_EQ(created.tickets->size(), 1u);
    const FeedbackTicket& ticket = created.tickets->front();
    EXPECT_EQ(created.selectedTicketId, ticket.id);
    EXPECT_EQ(created.noticeText, "反馈已提交。");
    EXPECT_FALSE(created.newTicketDialogOpen);
    EXPECT_EQ(feedbackTicketTitle(ticket, "zh-CN"), "导出的文件名乱码");
    ASSERT_EQ(ticket.messages.at(0).attachments.size(), 3u);
    // Index 1 is the jpeg, the second image added: order and size both survive the upload.
    EXPECT_EQ(ticket.messages[0].attachments[1].sizeBytes, 3000);
    EXPECT_EQ(previews.size(), 0u);  // released with the sent draft
    // Copied, because `ticket` refers into the app state, which the updates below replace.
    std::string ticketId = ticket.id;
    FeedbackAttachment jpeg = ticket.messages[0].attachments[1];

    // A reply with one image, then the staff answer and close it.
    account.updateFeedback(
        [&](const FeedbackState& f) { return chooseFeedbackTicket(f, ticketId); });
    account.updateFeedback([](const FeedbackState& f) {
        return editFeedbackDraft(f, FeedbackDraftField::ReplyContent, "补充：Windows 11");
    });
    EXPECT_TRUE(account.pasteAttachments(
        {PastedItem{true, makeAttachmentFile("", "image/png", test::imageBytes("png", 40))}},
        AttachmentTarget::Reply));
    // The reply has attachments of its own: the count goes from 0 after the ticket was sent to 1
    // here, and back to 0 once the reply is out.
    EXPECT_EQ(previews.size(), 1u);
    ASSERT_TRUE(account.sendFeedbackReply());
    ASSERT_TRUE(settle(*app));
    EXPECT_EQ(app->state().feedback.noticeText, "补充已发送。");
    EXPECT_EQ(app->state().feedback.tickets->front().status, "user_replied");
    EXPECT_EQ(app->state().feedback.tickets->front().messages.size(), 2u);
    EXPECT_EQ(previews.size(), 0u);

    // The staff side works on the server's database file directly, so the hub sees nothing of it
    // until it loads the list again.
    ASSERT_EQ(test::runDevServerAdmin({"reply", "--db", s_database, "--ticket", ticketId,
                                       "--content", "我们已经修复。"})
                  .status,
              0);
    ASSERT_EQ(test::runDevServerAdmin(
                  {"close", "--db", s_database, "--ticket", ticketId, "--reason", "已修复"})
                  .status,
              0);
    account.loadFeedbackTickets();
    // Waits for the status, not just for a list: the old one already holds this ticket as
    // "user_replied", so a wait for any ticket would end at once. The empty check protects
    // front().
    ASSERT_TRUE(loop.runUntil([&] {
        const auto& tickets = *app->state().feedback.tickets;
        return !tickets.empty() && tickets.front().status == "closed";
    }));
    const FeedbackTicket& closed = app->state().feedback.tickets->front();
    EXPECT_EQ(closed.closedReason, "已修复");
    EXPECT_EQ(closed.messages.back().authorType, kSiteOwnerAuthor);
    EXPECT_EQ(app->state().feedback.selectedTicketId, ticketId);
    account.updateFeedback([](const FeedbackState& f) {
        return editFeedbackDraft(f, FeedbackDraftField::ReplyContent, "还有一个问题");
    });
    // The reply text is not empty, so the refusal comes from the ticket being closed.
    EXPECT_FALSE(canSendReply(app->state().feedback));
    EXPECT_FALSE(account.sendFeedbackReply());

    // Opening an attachment: a private file for the image viewer, gone a minute later.
    account.openFeedbackAttachment(jpeg);
    ASSERT_TRUE(loop.runUntil([&] { return !viewer.opened.empty(); }));
    // The bytes are generated again for the comparison, which shows that the image came back from
    // the service unchanged.
    EXPECT_EQ(viewer.opened[0].bytes, test::imageBytes("jpeg", 3000));
    std::filesystem::path file = viewer.opened[0].file;
    EXPECT_TRUE(std::filesystem::exists(file));
    // Moves the manual loop's clock, so the minute passes without real waiting.
    loop.advance(60s);
    EXPECT_FALSE(std::filesystem::exists(file));

    // What is still open when the hub goes is removed with it.
    account.openFeedbackAttachment(jpeg);
    ASSERT_TRUE(loop.runUntil([&] { return viewer.opened.size() == 2; }));
    // Taken before the app is destroyed. The viewer belongs to the fixture and still has its
    // record, but the folder itself must be gone afterwards.
    std::filesystem::path folder = viewer.opened[1].file.parent_path();
    app.reset();
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// Being signed out clears what came from the service but not what the user typed.
TEST_F(AccountFlow, SignedOutTheListStaysEmpty) {
    std::unique_ptr<HubApp> app = startHub();
    AccountWiring& account = app->account();
    ASSERT_FALSE(isSignedIn(app->state().settings, app->state().account));
    // Left from a sign-in before: a list with its selection and texts, and a draft that would
    // be sent if the user were signed in.
    account.updateFeedback([](const FeedbackState& f) {
        FeedbackState next = f;
        FeedbackTicket stale;
        stale.id = "stale";
        next.tickets = makeFeedbackTicketList({stale});
        next.selectedTicketId = "stale";
        next.errorText = "old error";
        next.noticeText = "old notice";
        return editFeedbackDraft(next, FeedbackDraftField::Content, "导出的文件名乱码");
    });

    account.loadFeedbackTickets();
    // Running the pending work is enough: no answer from the service is needed to clear the list.
    loop.runPending();
    const FeedbackState& feedback = app->state().feedback;
    EXPECT_TRUE(feedback.tickets->empty());
    EXPECT_EQ(feedback.selectedTicketId, "");
    EXPECT_EQ(feedback.errorText, "");
    EXPECT_EQ(feedback.noticeText, "");

    // Refused before anything starts, so the busy flag stays off, and the draft is kept for
    // sending after a sign-in.
    EXPECT_FALSE(account.submitFeedbackTicket());
    EXPECT_FALSE(app->state().feedback.feedbackSubmitting);
    EXPECT_EQ(app->state().feedback.draft.content, "导出的文件名乱码");
}

}  // namespace
}  // namespace kl
