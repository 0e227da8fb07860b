// Sign-in, registration and the session: the enabling rule, what an attempt sends, what a
// success and a failure change, the option coupling, the automatic sign-in and the sign-out.
// The requests go to a fake HTTP client that answers when the test says so.

#include "account/session.h"

#include <gtest/gtest.h>

#include "tests/account/account_rig.h"
#include "tests/support/fake_http_client.h"

namespace kl {
namespace {

using test::baseSlice;
using test::FakeHttpClient;
using test::signedInSlice;
using test::SliceHolder;

// Runs the sign-in code against an HTTP client that holds its requests until a test answers them,
// so the state can be checked both during and after an attempt. A test fills a slice, starts an
// attempt with ports() and an applier, answers the request by its number and runs the loop, after
// which the outcome is in the slice. Loop, client and store are shared by the attempts of one
// test, so request numbers go on counting through a case table. Sign-out and the option changes
// need no request and are checked on the values they return.
class SignIn : public ::testing::Test {
protected:
    // The key/value store holds the id the account state was made with, as at start-up.
    SignIn() { (void)store.write(kDeviceIdKey, "KL-WIN-0123456789ABCDEF"); }

    // One ManualLoop fills two of the ports and also drives the fake client, so a test has a
    // single loop to run.
    AccountPorts ports() { return AccountPorts{loop, http, loop, random, keyValues}; }

    // Answers the request number `index` with `status` and `body`, and applies the outcome.
    void answer(std::size_t index, int status, std::string body) {
        // Both steps are needed before a test looks at the slice: the answer is handed to the
        // client, then the pending work of the loop is run.
        http.answer(index, FakeHttpClient::response(status, std::move(body)));
        loop.runPending();
    }

    // The checked at() makes a test fail when the request was not started, instead of reading past
    // the end.
    const HttpRequest& request(std::size_t index) const { return http.started().at(index).request; }

    // Gives the first header with a matching name. No value means the header is absent, which a
    // test can tell from a header that is present but empty.
    static std::optional<std::string> header(const HttpRequest& request, std::string_view name) {
        for (const HttpHeader& h : request.headers) {
            if (httpHeaderNameEquals(h.name, name)) {
                return h.value;
            }
        }
        return std::nullopt;
    }

    // The token argument is a raw JSON fragment with its own trailing comma, placed in front of
    // "authorization". Passing "" leaves the field out, and "accessToken":7, gives it a wrong
    // type. The status argument is different: it is bare text that is put between quotes here. The
    // body names no deviceId.
    static std::string successBody(std::string_view status = "remote-authenticated",
                                   std::string_view token = R"("accessToken":"tok-9",)") {
        return std::string(R"({"ok":true,"data":{)") + std::string(token) +
               R"("authorization":{"apiMode":"remote","auth":{"status":")" + std::string(status) +
               R"(","accountLabel":{"zh-CN":"艾达","en-US":"Ada"}}}}})";
    }

    // A slice whose dialog is ready to submit.
    static AccountSlice dialogSlice(std::string email = "  ada@example.com ",
                                    std::string password = "password1") {
        AccountSlice slice = baseSlice("en-US");
        slice.signInDialog.open = true;
        slice.signInDialog.email = std::move(email);
        slice.signInDialog.password = std::move(password);
        // A leftover error makes it visible that a new attempt clears the text.
        slice.signInDialog.errorText = "an earlier error";
        return slice;
    }

    // Members are constructed in the order of declaration, so the loop must stand before the
    // client that is built on it, and the store before keyValues, which points to it.
    ManualLoop loop;
    SeededRandom random{5};
    FakeHttpClient http{loop};
    MemoryKeyValueStore store;
    LocalKeyValues keyValues{&store, nullptr};
    SliceHolder holder;
};

TEST_F(SignIn, EnablingRule) {
    struct Case {
        const char* name;
        // Changes a slice that is otherwise ready to submit, so a row that expects false shows
        // that its one change is enough to block the attempt.
        std::function<void(AccountSlice&)> change;
        bool enabled;
    };
    // The password needs at least 8 UTF-16 units and is not trimmed, so 8 spaces pass. The four
    // Chinese characters take one unit each and give 4, although they are 12 bytes in UTF-8.
    const Case cases[] = {
        {"ready", [](AccountSlice&) {}, true},
        {"base URL of spaces",
         [](AccountSlice& s) { s.settings.remoteAuthorizationBaseUrl = "   "; }, false},
        {"e-mail of spaces", [](AccountSlice& s) { s.signInDialog.email = " \u3000 "; }, false},
        {"password of 7", [](AccountSlice& s) { s.signInDialog.password = "1234567"; }, false},
        {"password of 8 spaces", [](AccountSlice& s) { s.signInDialog.password = "        "; },
         true},
        {"4 Chinese characters are 4 units",
         [](AccountSlice& s) { s.signInDialog.password = "密码密码"; }, false},
        {"4 emoji are 8 units",
         [](AccountSlice& s) {
             // U+1F600 lies above U+FFFF and takes two UTF-16 units, so four of them reach exactly
             // the minimum of 8.
             s.signInDialog.password = "\U0001F600\U0001F600\U0001F600\U0001F600";
         },
         true},
        {"busy", [](AccountSlice& s) { s.signInBusy = true; }, false},
    };
    for (const Case& c : cases) {
        AccountSlice slice = dialogSlice();
        c.change(slice);
        EXPECT_EQ(canSubmitSignIn(slice), c.enabled) << c.name;
    }
}

TEST_F(SignIn, DialogSendsTheTrimmedAddressAndThePasswordAsTyped) {
    // Address and password both have outer spaces here. The address loses them, while the password
    // of 8 spaces must arrive unchanged, since trimming it would send an empty one.
    holder.slice = dialogSlice("  ada@example.com ", "        ");
    holder.slice.settings.remoteAuthorizationAccessToken = "old-token";  // never sent here
    ASSERT_TRUE(submitSignInDialog(ports(), holder.slice, SignInMode::Login, holder.applier()));

    EXPECT_TRUE(holder.slice.signInBusy);
    EXPECT_EQ(holder.slice.signInDialog.errorText, "");
    EXPECT_FALSE(canSubmitSignIn(holder.slice));
    // A second submit during the attempt is refused by its return value. The count of one request
    // below confirms that nothing more was sent.
    EXPECT_FALSE(submitSignInDialog(ports(), holder.slice, SignInMode::Login, holder.applier()));

    ASSERT_EQ(http.started().size(), 1u);
    const HttpRequest& sent = request(0);
    EXPECT_EQ(sent.method, HttpMethod::Post);
    EXPECT_EQ(sent.url, "https://account.test/api/client/auth/login");
    EXPECT_EQ(header(sent, "Authorization"), std::nullopt);
    EXPECT_EQ(header(sent, "Accept"), "application/json");
    EXPECT_EQ(header(sent, "Content-Type"), "application/json");
    // get_if gives a null pointer for another kind of body, so the assertion below reports it
    // before the bytes are read.
    const auto* body = std::get_if<RawBody>(&sent.body);
    ASSERT_NE(body, nullptr);
    // The body is compared as text, not as parsed JSON, so the order of the keys and the lack of
    // spaces are part of what is checked.
    EXPECT_EQ(body->bytes,
              R"({"deviceId":"KL-WIN-0123456789ABCDEF","email":"ada@example.com","locale":"en-US",)"
              R"("password":"        ","provider":"kitelane-account"})");
}

TEST_F(SignIn, RegistrationSendsItsOwnBodyToItsOwnPath) {
    holder.slice = dialogSlice();
    ASSERT_TRUE(submitSignInDialog(ports(), holder.slice, SignInMode::Register, holder.applier()));
    const HttpRequest& sent = request(0);
    EXPECT_EQ(sent.url, "https://account.test/api/client/accounts/register");
    // Unlike the login body, this one carries neither locale nor provider. The address is trimmed
    // in the same way.
    EXPECT_EQ(
        std::get<RawBody>(sent.body).bytes,
        R"({"deviceId":"KL-WIN-0123456789ABCDEF","email":"ada@example.com","password":"password1"})");

    // The same success body as for a login is accepted, so the log message is what tells the two
    // modes apart.
    answer(0, 200, successBody());
    ASSERT_EQ(holder.slice.auditLogs.size(), 1u);
    EXPECT_EQ(holder.slice.auditLogs[0].message,
              LocalizedText::of("会员账户已注册并登录", "Member account registered and signed in"));
}

TEST_F(SignIn, SuccessWithNothingRemembered) {
    holder.slice = dialogSlice();
    ASSERT_TRUE(submitSignInDialog(ports(), holder.slice, SignInMode::Login, holder.applier()));
    answer(0, 200, successBody());

    const AccountSlice& s = holder.slice;
    EXPECT_TRUE(isSignedIn(s));
    EXPECT_EQ(s.settings.remoteAuthorizationAccessToken, "tok-9");
    EXPECT_EQ(s.settings.authorizationSourceMode, "remote");
    // With both options off, the address and password just used must not reach the settings, even
    // though the sign-in succeeded.
    EXPECT_FALSE(s.settings.rememberLoginPassword);
    EXPECT_EQ(s.settings.rememberedLoginEmail, "");
    EXPECT_EQ(s.settings.rememberedLoginPassword, "");
    EXPECT_EQ(s.account.auth.status, "remote-authenticated");
    // The reply named no device id: the hub keeps its own.
    EXPECT_EQ(s.account.auth.deviceId, "KL-WIN-0123456789ABCDEF");
    EXPECT_EQ(s.account.auth.accountLabel, LocalizedText::of("艾达", "Ada"));
    EXPECT_FALSE(s.signInDialog.open);
    // The dialog keeps the trimmed address, not the typed one with its spaces, so it is there when
    // the dialog opens again. The password is cleared because nothing asked to remember it.
    EXPECT_EQ(s.signInDialog.email, "ada@example.com");
    EXPECT_EQ(s.signInDialog.password, "");
    EXPECT_FALSE(s.signInBusy);

    ASSERT_EQ(s.auditLogs.size(), 1u);
    const AuditLogEntry& entry = s.auditLogs[0];
    EXPECT_EQ(entry.category.text(), "license");
    EXPECT_EQ(entry.status.text(), "succeeded");
    EXPECT_EQ(entry.level, LogLevel::Info);
    EXPECT_EQ(entry.message, LocalizedText::of("会员账户已登录", "Member account signed in"));
    EXPECT_EQ(entry.metadata, std::nullopt);
    EXPECT_EQ(entry.toolId, std::nullopt);
    EXPECT_EQ(entry.taskId, std::nullopt);
    // Only the prefix of the id is compared; the rest is left open.
    EXPECT_TRUE(entry.id.starts_with("log-license-hub-")) << entry.id;
}

TEST_F(SignIn, SuccessRemembersWhenAnOptionIsOnWhenTheAnswerArrives) {
    // The options stay usable during the attempt: their values at the answer count.
    struct Case {
        const char* name;
        bool remember;
        bool autoLogin;
        // Expected for the remember setting as well as for the stored values: automatic sign-in
        // alone turns remembering on, because it could not run later without a stored password.
        bool remembered;
    };
    const Case cases[] = {
        {"remember on", true, false, true},
        {"automatic sign-in on alone", false, true, true},
        {"both off", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SliceHolder local;
        local.slice = dialogSlice(" ada@example.com ", "password1");
        // The client keeps the requests of earlier rows, so the number is taken before the submit:
        // 0 for the first row, 1 for the second, 2 for the third.
        std::size_t index = http.started().size();
        ASSERT_TRUE(submitSignInDialog(ports(), local.slice, SignInMode::Login, local.applier()));
        // The options are set after the submit and before the answer. Setting them earlier would
        // not show which moment counts.
        local.slice.settings.rememberLoginPassword = c.remember;
        local.slice.settings.autoLoginEnabled = c.autoLogin;
        http.answer(index, FakeHttpClient::response(200, successBody()));
        loop.runPending();

        const HubSettings& settings = local.slice.settings;
        EXPECT_EQ(settings.rememberLoginPassword, c.remembered);
        EXPECT_EQ(settings.autoLoginEnabled, c.autoLogin);
        EXPECT_EQ(settings.rememberedLoginEmail, c.remembered ? "ada@example.com" : "");
        EXPECT_EQ(settings.rememberedLoginPassword, c.remembered ? "password1" : "");
        // The dialog follows the same decision as the settings: the password stays in its field if
        // it is remembered and is emptied if not.
        EXPECT_EQ(local.slice.signInDialog.password, c.remembered ? "password1" : "");
    }
}

// An answer with status 200 and an authorization object is processed as a success, yet being
// signed in also takes a token, the authenticated status and the apiMode "remote". Each row lacks
// one of these.
TEST_F(SignIn, SuccessesThatDoNotSignIn) {
    struct Case {
        const char* name;
        std::string body;
        std::string previousToken;
    };
    const Case cases[] = {
        {"no token keeps the empty one", successBody("remote-authenticated", ""), ""},
        {"a token that is not a string", successBody("remote-authenticated", R"("accessToken":7,)"),
         ""},
        {"status expired", successBody("expired"), ""},
        {"apiMode other than remote",
         R"({"ok":true,"data":{"accessToken":"t","authorization":{"apiMode":"local","auth":{"status":"remote-authenticated"}}}})",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SliceHolder local;
        local.slice = dialogSlice();
        // The rows start without a token, so an answer whose accessToken is missing or is a number
        // leaves the slice with none.
        local.slice.settings.remoteAuthorizationAccessToken = c.previousToken;
        std::size_t index = http.started().size();
        ASSERT_TRUE(submitSignInDialog(ports(), local.slice, SignInMode::Login, local.applier()));
        http.answer(index, FakeHttpClient::response(200, c.body));
        loop.runPending();
        EXPECT_FALSE(isSignedIn(local.slice));
        // The log records the sign-in all the same.
        ASSERT_EQ(local.slice.auditLogs.size(), 1u);
        EXPECT_EQ(local.slice.auditLogs[0].status.text(), "succeeded");
    }
}

// The successful answer in the earlier tests names no device id and leaves the hub's own in place.
// Here it names one, which replaces the id of the account state.
TEST_F(SignIn, AValidDeviceIdFromTheServiceIsAdopted) {
    holder.slice = dialogSlice();
    ASSERT_TRUE(submitSignInDialog(ports(), holder.slice, SignInMode::Login, holder.applier()));
    answer(
        0, 200,
        R"({"ok":true,"data":{"accessToken":"t","authorization":{"apiMode":"remote","auth":{"status":"remote-authenticated","deviceId":"KL-SERVICE-42-ABC"}}}})");
    EXPECT_EQ(holder.slice.account.auth.deviceId, "KL-SERVICE-42-ABC");
    // The store must change together with the account state. It holds the id used at start-up, so
    // otherwise the old one would come back with the next start.
    EXPECT_EQ(store.read(kDeviceIdKey), "KL-SERVICE-42-ABC");
}

TEST_F(SignIn, SuccessWithoutAnAuthorizationObjectIsAFailure) {
    // The three bodies have no authorization, one that is text, and a null payload. Status 200 and
    // "ok":true do not help: without the object the attempt counts as failed.
    for (const char* body : {R"({"ok":true,"data":{"accessToken":"t"}})",
                             R"({"ok":true,"data":{"accessToken":"t","authorization":"yes"}})",
                             R"({"ok":true,"data":null})"}) {
        SCOPED_TRACE(body);
        SliceHolder local;
        local.slice = dialogSlice();
        // Copied before the submit, so the comparisons below also prove that the token "t" of the
        // first two answers was not stored.
        AccountSlice before = local.slice;
        std::size_t index = http.started().size();
        ASSERT_TRUE(submitSignInDialog(ports(), local.slice, SignInMode::Login, local.applier()));
        http.answer(index, FakeHttpClient::response(200, body));
        loop.runPending();

        EXPECT_EQ(local.slice.settings, before.settings);
        EXPECT_EQ(local.slice.account, before.account);
        EXPECT_TRUE(local.slice.signInDialog.open);
        // The dialog and the log get different texts for this failure. The user sees the fallback
        // of the sign-in dialog, while the log entry takes the generic message of the remote
        // authorization flow.
        EXPECT_EQ(local.slice.signInDialog.errorText, "Sign-in failed. Please try again later.");
        EXPECT_FALSE(local.slice.signInBusy);
        ASSERT_EQ(local.slice.auditLogs.size(), 1u);
        const AuditLogEntry& entry = local.slice.auditLogs[0];
        EXPECT_EQ(entry.status.text(), "failed");
        EXPECT_EQ(entry.level, LogLevel::Error);
        EXPECT_EQ(entry.message, LocalizedText::of("远程授权流程异常，操作已停止。",
                                                   "The remote authorization flow failed, so "
                                                   "the operation stopped."));
        ASSERT_TRUE(entry.metadata);
        // The entry must carry a detail under "error", but its wording is not fixed here.
        EXPECT_TRUE(entry.metadata->contains("error"));
    }
}

TEST_F(SignIn, FailureShowsTheServiceTextAndLogsItsStatus) {
    holder.slice = dialogSlice();
    AccountSlice before = holder.slice;
    ASSERT_TRUE(submitSignInDialog(ports(), holder.slice, SignInMode::Login, holder.applier()));
    // The body has a message of its own, so that text is shown in place of the sentence built from
    // the error code.
    answer(0, 401, R"({"ok":false,"message":"The e-mail address or password is incorrect."})");

    EXPECT_EQ(holder.slice.signInDialog.errorText, "The e-mail address or password is incorrect.");
    EXPECT_EQ(holder.slice.settings, before.settings);
    EXPECT_EQ(holder.slice.account, before.account);
    EXPECT_FALSE(holder.slice.signInBusy);
    ASSERT_EQ(holder.slice.auditLogs.size(), 1u);
    // One text came from the service, so both languages of the log entry hold it.
    EXPECT_EQ(holder.slice.auditLogs[0].message,
              LocalizedText::of("The e-mail address or password is incorrect.",
                                "The e-mail address or password is incorrect."));
    EXPECT_EQ(holder.slice.auditLogs[0].metadata, (Json{{"status", 401}}));
}

// Automatic sign-in depends on remembering, not the other way round. Turning it on therefore turns
// remembering on, and turning remembering off turns it off too, while the two opposite changes
// leave the other option alone.
TEST_F(SignIn, OptionCoupling) {
    struct Case {
        const char* name;
        bool remember;
        bool autoLogin;
        std::function<HubSettings(const HubSettings&)> change;
        bool rememberAfter;
        bool autoAfter;
        bool keepsRemembered;
    };
    const Case cases[] = {
        {"remember on", false, false,
         [](const HubSettings& s) { return setRememberPassword(s, true); }, true, false, true},
        {"remember off", true, true,
         [](const HubSettings& s) { return setRememberPassword(s, false); }, false, false, false},
        {"auto on", false, false, [](const HubSettings& s) { return setAutoLogin(s, true); }, true,
         true, true},
        {"auto off", true, true, [](const HubSettings& s) { return setAutoLogin(s, false); }, true,
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HubSettings settings = baseSlice().settings;
        settings.rememberLoginPassword = c.remember;
        settings.autoLoginEnabled = c.autoLogin;
        // The stored values are filled in even for rows that start with remembering off, so that
        // an erased value can be told from one that was never there. Turning remembering off is
        // the one change that erases them.
        settings.rememberedLoginEmail = "ada@example.com";
        settings.rememberedLoginPassword = "password1";
        settings.remoteAuthorizationAccessToken = "tok";
        HubSettings after = c.change(settings);
        EXPECT_EQ(after.rememberLoginPassword, c.rememberAfter);
        EXPECT_EQ(after.autoLoginEnabled, c.autoAfter);
        EXPECT_EQ(after.rememberedLoginEmail, c.keepsRemembered ? "ada@example.com" : "");
        EXPECT_EQ(after.rememberedLoginPassword, c.keepsRemembered ? "password1" : "");
        // Turning an option off never signs out.
        EXPECT_EQ(after.remoteAuthorizationAccessToken, "tok");
    }
}

TEST_F(SignIn, AutomaticSignInChecksInOrder) {
    // Builds a slice for which all conditions hold, so a row needs to break just one. The address
    // has outer spaces to show that it is trimmed before it is sent.
    auto ready = [] {
        AccountSlice slice = baseSlice();
        slice.settings.autoLoginEnabled = true;
        slice.settings.rememberLoginPassword = true;
        slice.settings.rememberedLoginEmail = " ada@example.com ";
        slice.settings.rememberedLoginPassword = "password1";
        return slice;
    };
    struct Case {
        const char* name;
        std::function<void(AccountSlice&)> change;
        bool due;
    };
    const Case cases[] = {
        {"all hold", [](AccountSlice&) {}, true},
        {"not loaded", [](AccountSlice& s) { s.localStateLoaded = false; }, false},
        {"attempted", [](AccountSlice& s) { s.autoSignInAttempted = true; }, false},
        {"signed in",
         [](AccountSlice& s) {
             // Token and status are set together because one is not enough: the next row sets the
             // token alone, and the automatic sign-in is still due.
             s.settings.remoteAuthorizationAccessToken = "t";
             s.account.auth.status = kAuthRemoteAuthenticated;
         },
         false},
        {"a token without the status is not signed in",
         [](AccountSlice& s) { s.settings.remoteAuthorizationAccessToken = "t"; }, true},
        {"no base URL", [](AccountSlice& s) { s.settings.remoteAuthorizationBaseUrl = " "; },
         false},
        {"automatic off", [](AccountSlice& s) { s.settings.autoLoginEnabled = false; }, false},
        {"remember off", [](AccountSlice& s) { s.settings.rememberLoginPassword = false; }, false},
        {"blank e-mail", [](AccountSlice& s) { s.settings.rememberedLoginEmail = "  "; }, false},
        {"password of 7", [](AccountSlice& s) { s.settings.rememberedLoginPassword = "1234567"; },
         false},
    };
    for (const Case& c : cases) {
        AccountSlice slice = ready();
        c.change(slice);
        // The rule takes the two flags, the settings and the account as separate values, not the
        // whole slice.
        EXPECT_EQ(autoSignInDue(slice.localStateLoaded, slice.autoSignInAttempted, slice.settings,
                                slice.account),
                  c.due)
            << c.name;
    }

    // It runs once: marked attempted, signs in with the remembered values, and a failure shows
    // nothing in the dialog and is not tried again.
    holder.slice = ready();
    // A marker text. The dialog's own submit would clear it, but the automatic attempt must leave
    // it alone both at its start and when it fails.
    holder.slice.signInDialog.errorText = "kept";
    ASSERT_TRUE(startAutoSignIn(ports(), holder.slice, holder.applier()));
    EXPECT_TRUE(holder.slice.autoSignInAttempted);
    // Refused while the first request is still unanswered, so two calls in a row cannot send the
    // password twice.
    EXPECT_FALSE(startAutoSignIn(ports(), holder.slice, holder.applier()));
    ASSERT_EQ(http.started().size(), 1u);
    // Parsed here because two fields matter; the exact text of a login body is checked in the
    // dialog test.
    Json sent = parseJson(std::get<RawBody>(request(0).body).bytes).value();
    EXPECT_EQ(sent["email"], "ada@example.com");
    EXPECT_EQ(sent["password"], "password1");

    answer(0, 401, R"({"message":"wrong password"})");
    EXPECT_EQ(holder.slice.signInDialog.errorText, "kept");
    ASSERT_EQ(holder.slice.auditLogs.size(), 1u);
    EXPECT_EQ(holder.slice.auditLogs[0].status.text(), "failed");
    // The first attempt is over by now, so it is the attempted mark, not a running request, that
    // stops another try. A wrong stored password is thus sent once and not again and again.
    EXPECT_FALSE(startAutoSignIn(ports(), holder.slice, holder.applier()));
    EXPECT_EQ(http.started().size(), 1u);
}

TEST_F(SignIn, SignOutIsLocalAndKeepsTheRememberedValues) {
    // The values set from here on differ from their empty defaults, so the checks below can tell
    // what the sign-out resets from what it keeps.
    AccountSlice slice = signedInSlice();
    slice.settings.rememberLoginPassword = true;
    slice.settings.autoLoginEnabled = true;
    slice.settings.rememberedLoginEmail = "ada@example.com";
    slice.settings.rememberedLoginPassword = "password1";
    slice.account.auth.accountLabel = LocalizedText::of("艾达", "Ada");
    slice.signOutConfirmOpen = true;
    FeedbackTicket ticket;
    ticket.id = "T1";
    slice.feedback.tickets = makeFeedbackTicketList({ticket});
    slice.feedback.selectedTicketId = "T1";
    slice.feedback.errorText = "e";
    slice.feedback.noticeText = "n";
    slice.feedback.draft.content = "a draft survives";

    // Returns the changed slice. It is given the loop and the random source but no HTTP client, in
    // keeping with the check at the end that no request was started.
    AccountSlice after = signOut(slice, loop, random);
    EXPECT_FALSE(isSignedIn(after));
    EXPECT_FALSE(after.signOutConfirmOpen);
    // The account is replaced as a whole, which also drops the label set above. The device id is
    // carried over, since it belongs to the installation and not to the member.
    EXPECT_EQ(after.account, anonymousAccountState("KL-WIN-0123456789ABCDEF"));
    EXPECT_EQ(after.settings.remoteAuthorizationAccessToken, "");
    // Must go off because the remembered address and password stay. With it still on, all
    // conditions of autoSignInDue could hold at the next start, and the member would be signed in
    // again.
    EXPECT_FALSE(after.settings.autoLoginEnabled);
    EXPECT_TRUE(after.settings.rememberLoginPassword);
    EXPECT_EQ(after.settings.rememberedLoginEmail, "ada@example.com");
    EXPECT_EQ(after.settings.rememberedLoginPassword, "password1");
    // The tickets, the selection and the two texts belong to the member who leaves. The selected
    // id has to go with the list, or it would name a ticket that is no longer there.
    EXPECT_TRUE(after.feedback.tickets->empty());
    EXPECT_EQ(after.feedback.selectedTicketId, "");
    EXPECT_EQ(after.feedback.errorText, "");
    EXPECT_EQ(after.feedback.noticeText, "");
    EXPECT_EQ(after.feedback.draft.content, "a draft survives");
    ASSERT_EQ(after.auditLogs.size(), 1u);
    EXPECT_EQ(after.auditLogs[0].message,
              LocalizedText::of("会员账户已退出登录", "Member account signed out"));
    EXPECT_TRUE(http.started().empty());
}

TEST_F(SignIn, DialogChangesClearTheError) {
    SignInDialogState dialog;
    dialog.errorText = "x";
    // The functions are checked through the state they return. Opening, closing and either edit
    // each drop the old error, so it does not stay beside input it was not about.
    EXPECT_EQ(openSignInDialog(dialog).errorText, "");
    EXPECT_TRUE(openSignInDialog(dialog).open);
    EXPECT_EQ(closeSignInDialog(dialog).errorText, "");
    EXPECT_EQ(editSignInEmail(dialog, "a").errorText, "");
    EXPECT_EQ(editSignInPassword(dialog, "b").errorText, "");
    EXPECT_EQ(editSignInPassword(dialog, "b").password, "b");
}

}  // namespace
}  // namespace kl
