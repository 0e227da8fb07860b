// The account entry, the sign-out button, the sign-in dialog, the sign-out confirmation, the
// feedback view and its two dialogs, queried as element trees: what each shows in each state,
// which controls are enabled, and which action each control reports.

#include <gtest/gtest.h>

#include "account/feedback.h"
#include "account/session.h"
#include "app/shell_state.h"
#include "tests/shell/shell_support.h"
#include "ui/dialogs/dialogs.h"
#include "ui/render/query.h"
#include "ui/shell/shell_view.h"

namespace kl {
namespace {

using ui::Element;
using ui::findByClass;
using ui::findFirst;

// Each call starts with a fresh cache, so no tree depends on an earlier render. The finders return
// pointers into the returned tree, so a test keeps it in a local while it holds references, or
// finishes with it inside one expression.
Element render(const AppState& state) {
    ShellViewCache cache;
    return shellView(state, textsFor(state), cache);
}

// Sets the service address, token, status and label together. Later tests undo just one of them:
// clearing the token or changing the status is enough to hide signed-in parts. The argument is
// taken by value, so the caller's state is untouched.
AppState signedIn(AppState state = {}) {
    state.settings.remoteAuthorizationBaseUrl = "https://account.test";
    state.settings.remoteAuthorizationAccessToken = "token";
    state.account.auth.status = "remote-authenticated";
    state.account.auth.accountLabel = LocalizedText::of("ada@example.com", "ada@example.com");
    return state;
}

AppState onFeedback(AppState state) {
    return withRoute(state, Route{RouteName::feedback, {}});
}

// Checks that a query matched exactly once, then hands back the element. With several matches the
// test fails but goes on with the first.
const Element& only(const std::vector<const Element*>& found, std::string_view what) {
    // EXPECT rather than ASSERT: GoogleTest's fatal assertions return without a value, so they do
    // not compile in a function that returns a reference.
    EXPECT_EQ(found.size(), 1u) << what;
    // Static because the function returns a reference, which must stay valid after the call when
    // nothing was found.
    static const Element kNone;
    return found.empty() ? kNone : *found.front();
}

// The class doubles as the failure message, so a missing or repeated element is reported by its
// class name.
const Element& byClass(const Element& root, std::string_view cls) {
    return only(findByClass(root, cls), cls);
}

// Tests that the attribute is present and ignores its value, as HTML does for boolean attributes:
// disabled="false" would still count as disabled.
bool disabled(const Element& e) {
    return e.attr("disabled") != nullptr;
}

// The button whose accessible name is `name`.
const Element& button(const Element& root, std::string_view name) {
    // Names are compared whole, so "登录" does not match a button named "登录/注册". The root passed in
    // both limits the search and is the tree in which names are computed; pass a dialog or section
    // when a name occurs twice on the page.
    std::vector<const Element*> found = ui::findAll(root, [&](const Element& e) {
        return ui::roleOf(e) == "button" && ui::accessibleName(root, e) == name;
    });
    return only(found, name);
}

// Texts of neighbouring elements are joined with nothing between them, so a name "b.png" followed
// by a size "3 KB" reads "b.png3 KB". Expected strings in the tests have to be written that way.
std::string text(const Element& e) {
    return ui::collapseWhitespace(ui::textContent(e));
}

// The creation and update times differ on purpose for the assertions: the list row must show the
// later one and the detail dialog the earlier one, so a mix-up fails.
FeedbackTicket ticket(std::string id, std::string status, std::string content = "无法识别截图") {
    FeedbackTicket t;
    t.id = std::move(id);
    t.type = "usage_issue";
    t.status = std::move(status);
    t.createdAt = "2026-06-08T10:00:00.000Z";
    t.updatedAt = "2026-06-09T11:30:00.000Z";
    // Empty content gives a ticket with no messages at all, not one with a blank message.
    if (!content.empty()) {
        t.messages.push_back({"m1", "user", std::move(content), "2026-06-08T10:00:00.000Z", {}});
    }
    return t;
}

AppState withTickets(AppState state, std::vector<FeedbackTicket> tickets) {
    state.feedback.tickets = makeFeedbackTicketList(std::move(tickets));
    return state;
}

// Opens the detail dialog on a ticket: it must be in the list, be the selected id and have the
// open flag set. The ticket is copied into the list, so a test that changes it afterwards has to
// call this again.
AppState detailOf(const FeedbackTicket& t) {
    AppState state = withTickets(onFeedback(signedIn()), {t});
    state.feedback.selectedTicketId = t.id;
    state.feedback.detailDialogOpen = true;
    return state;
}

// The file holds `size` bytes of 'x' under a declared PNG type; the tests look at its name, size
// and id, not at a decoded picture.
PendingAttachment pending(std::string localId, std::string name, std::size_t size = 2048) {
    return {std::move(localId),
            makeAttachmentFile(std::move(name), "image/png", std::string(size, 'x'))};
}

// --- The dock ------------------------------------------------------------------------------

TEST(AccountEntry, ShowsTheSignInStatusAndTheFooterOnlyWhileSignedIn) {
    // A default state is signed out and renders Chinese texts, which the expected strings below
    // rely on.
    Element out = render(AppState{});
    const Element& entry = byClass(out, "account-entry");
    EXPECT_FALSE(entry.hasClass("is-signed-in"));
    EXPECT_EQ(*entry.attr("data-kl-click"), "openSignIn");
    EXPECT_EQ(text(byClass(entry, "account-entry-compact-mark")), "登录");
    EXPECT_EQ(text(byClass(entry, "account-entry-status")), "登录/注册");
    EXPECT_EQ(text(byClass(entry, "account-entry-account")), "未登录");
    EXPECT_TRUE(findByClass(out, "dock-footer").empty());

    AppState state = signedIn();
    // The signed-in half switches to English, so it also checks that the dock follows the locale
    // setting.
    state.settings.locale = "en-US";
    Element in = render(state);
    const Element& welcome = byClass(in, "account-entry");
    EXPECT_TRUE(welcome.hasClass("is-signed-in"));
    EXPECT_EQ(welcome.attr("data-kl-click"), nullptr) << "pressing it does nothing";
    EXPECT_EQ(text(byClass(welcome, "account-entry-status")), "Welcome");
    EXPECT_EQ(text(byClass(welcome, "account-entry-account-prefix")), "Account");
    EXPECT_EQ(text(byClass(welcome, "account-entry-account-value")), "ada@example.com");
    EXPECT_EQ(text(byClass(welcome, "account-entry-compact-mark")), "A");
    const Element& footer = byClass(in, "dock-footer");
    const Element& signOut = button(footer, "Sign out");
    EXPECT_TRUE(signOut.hasClass("dock-logout-button"));
    EXPECT_EQ(*signOut.attr("title"), "Sign out");
    EXPECT_EQ(*signOut.attr("data-kl-click"), "openSignOut");

    // Without a label the account is the anonymous one.
    state.account.auth.accountLabel.reset();
    // The rendered tree is a temporary that lives to the end of this statement; text() copies the
    // string out, so nothing dangles. The locale is still English here.
    EXPECT_EQ(text(byClass(render(state), "account-entry-account-value")), "Anonymous account");
}

// --- Sign-in dialog -----------------------------------------------------------------------

AppState signInOpen(std::string email, std::string password) {
    // Signed out with the dialog open. The service address is filled in because a blank one
    // switches both actions off, whatever the fields hold.
    AppState state;
    state.settings.remoteAuthorizationBaseUrl = "https://account.test";
    // Filled by position: e-mail, password, error text, open flag. Reordering the fields of the
    // dialog state would silently change what these tests set up.
    state.signInDialog = {std::move(email), std::move(password), "", true};
    return state;
}

// Sign in and register share one rule: an e-mail that is not blank, a password of at least 8
// characters, no attempt in flight and a service address that is not blank.
TEST(SignInDialog, BothActionsFollowTheSubmitRule) {
    struct Case {
        const char* what;
        std::string email;
        std::string password;
        bool busy;
        std::string baseUrl;
        bool enabled;
    };
    // The second row is the working baseline and the others vary one input. Eight spaces pass
    // because the password is not trimmed, while a blank e-mail or address fails. Seven Chinese
    // characters take 21 bytes in UTF-8, so that row fails if the length is counted in bytes.
    const Case cases[] = {
        {"7 characters", "ada@example.com", "1234567", false, "https://a.test", false},
        {"8 characters", "ada@example.com", "12345678", false, "https://a.test", true},
        {"8 spaces", "ada@example.com", "        ", false, "https://a.test", true},
        {"7 Chinese characters", "ada@example.com", "密码密码密码密", false, "https://a.test",
         false},
        {"no e-mail", "   ", "12345678", false, "https://a.test", false},
        {"an attempt in flight", "ada@example.com", "12345678", true, "https://a.test", false},
        {"no service address", "ada@example.com", "12345678", false, " ", false},
    };
    for (const Case& c : cases) {
        AppState state = signInOpen(c.email, c.password);
        state.signInBusy = c.busy;
        // Replaces the address set by signInOpen, so the last row can test a blank one.
        state.settings.remoteAuthorizationBaseUrl = c.baseUrl;
        Element root = render(state);
        const Element& actions = byClass(root, "remote-auth-actions");
        std::vector<const Element*> buttons = findByClass(actions, "kl-button");
        // Fatal, because the next lines index the vector; a wrong count ends the whole test and
        // skips the remaining cases.
        ASSERT_EQ(buttons.size(), 2u) << c.what;
        EXPECT_EQ(!disabled(*buttons[0]), c.enabled) << c.what;
        EXPECT_EQ(!disabled(*buttons[1]), c.enabled) << c.what;
        // Enter in either field asks to sign in; the hub starts it only when the rule holds.
        for (const Element* input : findByClass(root, "kl-input")) {
            EXPECT_EQ(*input->attr("data-kl-enter"), "signIn") << c.what;
        }
    }
}

TEST(SignInDialog, TheFieldsAndOptionsAndTheBusyButton) {
    AppState state = signInOpen("ada@example.com", "password1");
    // Only one of the two options is switched on, so the checks below can tell them apart.
    state.settings.rememberLoginPassword = true;
    Element idle = render(state);
    const Element& dialog = only(ui::findByRole(idle, "dialog"), "dialog");
    EXPECT_EQ(*dialog.attr("aria-modal"), "true");
    EXPECT_EQ(ui::accessibleName(idle, dialog), "登录/注册");
    EXPECT_EQ(*byClass(idle, "auth-dialog-backdrop").attr("data-kl-backdrop"), "closeSignIn");
    EXPECT_EQ(*button(idle, "关闭").attr("data-kl-click"), "closeSignIn");

    const Element& email = only(ui::findByLabel(idle, "邮箱"), "e-mail");
    EXPECT_EQ(*email.attr("type"), "email");
    EXPECT_EQ(*email.attr("autocomplete"), "email");
    // The field's value is a property held in a variant, not an attribute; std::get throws if it
    // holds anything but a string.
    EXPECT_EQ(std::get<std::string>(*email.prop("value")), "ada@example.com");
    EXPECT_EQ(*email.attr("data-kl-input"), "editSignInEmail");
    const Element& password = only(ui::findByLabel(idle, "密码"), "password");
    EXPECT_EQ(*password.attr("type"), "password");
    EXPECT_EQ(*password.attr("autocomplete"), "current-password");
    EXPECT_EQ(*password.attr("data-kl-input"), "editSignInPassword");

    std::vector<const Element*> checks = findByClass(idle, "auth-dialog-check");
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(text(*checks[0]), "记住密码");
    EXPECT_EQ(text(*checks[1]), "自动登录");
    // The first option follows rememberLoginPassword; the second stays unchecked because its
    // setting was left at the default.
    EXPECT_TRUE(checks[0]->hasClass("is-checked"));
    EXPECT_FALSE(checks[1]->hasClass("is-checked"));

    const Element& signIn = button(idle, "登录");
    EXPECT_TRUE(signIn.hasClass("kl-button--primary"));
    EXPECT_EQ(*signIn.attr("data-kl-click"), "signIn");
    EXPECT_EQ(*button(idle, "注册").attr("data-kl-click"), "register");

    // During an attempt: "处理中" with the update icon, both actions off, the options usable.
    state.signInBusy = true;
    Element busy = render(state);
    // The sign-in button is found under its busy label, so this lookup also proves that the name
    // changed.
    const Element& working = button(busy, "处理中");
    EXPECT_TRUE(disabled(working));
    EXPECT_NE(findFirst(working,
                        [](const Element& e) {
                            // The tag is tested first so that href is only read on a "use"
                            // element; other elements may not have one, and the null pointer would
                            // be dereferenced.
                            return e.tag == "use" && *e.attr("href") == "#kl-glyph-refresh-cw";
                        }),
              nullptr);
    EXPECT_TRUE(disabled(button(busy, "注册")));
    for (const Element* input : findByClass(busy, "kl-checkbox-input")) {
        EXPECT_FALSE(disabled(*input));
    }
}

// A failed attempt does not say which field was wrong, so both are marked and both point to the
// same message. Editing one field clears the marks on both.
TEST(SignInDialog, AnErrorMarksBothFieldsUntilEitherIsEdited) {
    AppState state = signInOpen("ada@example.com", "wrong-pass");
    state.signInDialog.errorText = "邮箱或密码不正确。";
    Element shown = render(state);
    const Element& error = byClass(shown, "auth-dialog-error");
    EXPECT_EQ(*error.attr("role"), "alert");
    EXPECT_EQ(text(error), "邮箱或密码不正确。");
    for (const Element* input : findByClass(shown, "kl-input")) {
        EXPECT_EQ(*input->attr("aria-invalid"), "true");
        // aria-describedby must equal the id of the error line, or a screen reader would not
        // connect the message with the field.
        EXPECT_EQ(*input->attr("aria-describedby"), *error.attr("id"));
    }
    EXPECT_EQ(findByClass(shown, "has-error").size(), 2u);

    // One pass per field, each starting again from the state with the error, so the second edit
    // does not benefit from the first.
    for (bool editEmail : {true, false}) {
        AppState edited = state;
        // Each edit only removes the last character. The edit functions return a new dialog state,
        // and its error text must be gone without any new attempt to sign in.
        edited.signInDialog = editEmail ? editSignInEmail(state.signInDialog, "ada@example.co")
                                        : editSignInPassword(state.signInDialog, "wrong-pas");
        Element after = render(edited);
        EXPECT_TRUE(findByClass(after, "auth-dialog-error").empty());
        EXPECT_TRUE(findByClass(after, "has-error").empty());
        for (const Element* input : findByClass(after, "kl-input")) {
            // With no error the attributes must be absent altogether; a value of "false" would
            // fail here.
            EXPECT_EQ(input->attr("aria-invalid"), nullptr);
            EXPECT_EQ(input->attr("aria-describedby"), nullptr);
        }
    }
}

TEST(SignInDialog, IsNeverShownWhileSignedIn) {
    AppState state = signedIn();
    // The open flag alone is not enough: being signed in overrides it, so a flag left set after a
    // successful sign-in shows nothing.
    state.signInDialog.open = true;
    EXPECT_TRUE(findByClass(render(state), "auth-dialog").empty());
}

// --- Sign-out confirmation -----------------------------------------------------------------

TEST(SignOutConfirmation, AsksWithCancelAndSignOut) {
    AppState state = signedIn();
    state.signOutConfirmOpen = true;
    Element root = render(state);
    // Matching by role over the whole page also proves that no other dialog is open at the same
    // time.
    const Element& dialog = only(ui::findByRole(root, "dialog"), "dialog");
    EXPECT_TRUE(dialog.hasClass("logout-confirm-dialog"));
    EXPECT_EQ(ui::accessibleName(root, dialog), "确认退出登录");
    const Element& backdrop = byClass(root, "logout-confirm-backdrop");
    // The backdrop carries the sign-in dialog's class next to its own, so a query for
    // "auth-dialog-backdrop" matches either dialog.
    EXPECT_TRUE(backdrop.hasClass("auth-dialog-backdrop"));
    EXPECT_EQ(*backdrop.attr("data-kl-backdrop"), "cancelSignOut");
    // The dock's sign-out button has the same name: look inside the dialog.
    EXPECT_EQ(*button(dialog, "取消").attr("data-kl-click"), "cancelSignOut");
    const Element& confirm = button(dialog, "退出登录");
    EXPECT_TRUE(confirm.hasClass("kl-button--danger"));
    EXPECT_EQ(*confirm.attr("data-kl-click"), "confirmSignOut");
    EXPECT_TRUE(findByClass(dialog, "auth-dialog-close").empty()) << "no close button";

    // Signed out it is not shown.
    state.account.auth.status = "anonymous";
    // signOutConfirmOpen is still true here; the changed status by itself hides the dialog.
    EXPECT_TRUE(findByClass(render(state), "logout-confirm-dialog").empty());
}

// --- Feedback view -------------------------------------------------------------------------

TEST(FeedbackView, SignedOutOffersToSignIn) {
    Element root = render(onFeedback(AppState{}));
    const Element& section = byClass(root, "feedback-signin-section");
    EXPECT_EQ(ui::accessibleName(root, section), "登录后提交反馈");
    EXPECT_EQ(*button(section, "登录会员账户").attr("data-kl-click"), "openSignIn");
    // The list is replaced by the sign-in offer, not shown empty beside it.
    EXPECT_TRUE(findByClass(root, "feedback-list-section").empty());
}

TEST(FeedbackView, SignedInListsTicketsWithTheirBadges) {
    struct Case {
        const char* status;
        const char* tone;
        const char* glyph;
        const char* label;
    };
    // Each row maps a raw status to its badge. The last status is one the view has no label for:
    // it falls back to the neutral tone and message glyph with an empty label, and its ticket is
    // still listed.
    const Case cases[] = {
        {"closed", "danger", "shield-alert", "已关闭"},
        {"declined", "danger", "shield-alert", "不采纳"},
        {"open", "warning", "triangle-alert", "待处理"},
        {"user_replied", "warning", "triangle-alert", "用户补充"},
        {"accepted", "accent", "check", "已采纳"},
        {"answered", "neutral", "message-square", "已回复"},
        {"in_review", "neutral", "message-square", "已受理"},
        {"escalated", "neutral", "message-square", ""},
    };
    std::vector<FeedbackTicket> tickets;
    for (const Case& c : cases) {
        // Ids are built from the status, such as "FT-closed", so each row can be matched with its
        // case.
        tickets.push_back(ticket(std::string("FT-") + c.status, c.status));
    }
    Element root = render(withTickets(onFeedback(signedIn()), tickets));
    const Element& section = byClass(root, "feedback-list-section");
    EXPECT_EQ(ui::accessibleName(root, section), "我的反馈");
    // The count equals the number of rows in the table above; adding a case means changing this
    // text too.
    EXPECT_NE(ui::findByText(section, "8 条记录").size(), 0u);
    EXPECT_EQ(*button(section, "提交新反馈").attr("data-kl-click"), "openNewTicket");
    EXPECT_EQ(*button(section, "刷新反馈").attr("data-kl-click"), "refreshFeedback");

    std::vector<const Element*> rows = findByClass(root, "feedback-ticket-row");
    // Also guards the loop, which pairs rows and cases by index and so expects the list to keep
    // the order in which the tickets were given.
    ASSERT_EQ(rows.size(), std::size(cases));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Case& c = cases[i];
        const Element& row = *rows[i];
        EXPECT_EQ(row.tag, "button");
        // The arguments are parsed before comparing, so spacing in the attribute cannot make the
        // test fail.
        EXPECT_EQ(parseJson(*row.attr("data-kl-args")).value(),
                  (Json{{"ticketId", std::string("FT-") + c.status}}));
        // A ticket has no title of its own; the row shows the content of its message.
        EXPECT_EQ(text(byClass(row, "feedback-ticket-title")), "无法识别截图");
        // The expected time goes through the same formatter as the view, so the test does not fix
        // a date format or time zone. What it does fix is that the update time is used.
        EXPECT_EQ(text(byClass(row, "feedback-ticket-subline")),
                  "使用问题 · 更新于 " +
                      ui::texts(ui::Locale::zhCN).dateTime("2026-06-09T11:30:00.000Z"));
        const Element& badge = byClass(row, "kl-status-badge");
        EXPECT_TRUE(badge.hasClass(std::string("kl-status-badge--") + c.tone)) << c.status;
        EXPECT_EQ(text(badge), c.label) << c.status;
        EXPECT_NE(findFirst(badge,
                            [&](const Element& e) {
                                return e.tag == "use" &&
                                       *e.attr("href") == std::string("#kl-glyph-") + c.glyph;
                            }),
                  nullptr)
            << c.status;
    }
}

TEST(FeedbackView, EmptyListErrorAndNoticeLines) {
    AppState state = onFeedback(signedIn());
    // A request in flight switches off the refresh button, which would otherwise start another
    // one.
    state.feedback.feedbackSubmitting = true;
    Element empty = render(state);
    // The heading and the hint of the empty state run together because text() puts nothing between
    // elements.
    EXPECT_EQ(text(byClass(empty, "kl-empty-state")),
              "暂无反馈工单提交反馈后，处理进度和回复会显示在这里。");
    EXPECT_TRUE(disabled(button(empty, "刷新反馈")));
    EXPECT_TRUE(findByClass(empty, "feedback-error").empty());
    EXPECT_TRUE(findByClass(empty, "feedback-notice").empty());

    state.feedback.feedbackSubmitting = false;
    state.feedback.errorText = "反馈工单加载失败。";
    // Error and notice are set together to show that neither line hides the other.
    state.feedback.noticeText = "反馈已提交。";
    Element lines = render(state);
    const Element& error = byClass(lines, "feedback-error");
    EXPECT_EQ(*error.attr("role"), "alert");
    EXPECT_EQ(text(error), "反馈工单加载失败。");
    EXPECT_EQ(text(byClass(lines, "feedback-notice")), "反馈已提交。");
    EXPECT_FALSE(disabled(button(lines, "刷新反馈")));
}

// The dialogs need three things at once: their flags, the feedback route and a signed-in account.
// Each part below removes one condition from the same state.
TEST(FeedbackView, ItsDialogsShowOnlyWithTheSignedInView) {
    AppState state = detailOf(ticket("FT-1", "open"));
    state.feedback.newTicketDialogOpen = true;
    // Two dialogs: the ticket detail opened by detailOf and the new-ticket form. One being open
    // does not suppress the other.
    EXPECT_EQ(ui::findByRole(render(state), "dialog").size(), 2u);
    AppState elsewhere = withRoute(state, Route{RouteName::settings, {}});
    EXPECT_TRUE(ui::findByRole(render(elsewhere), "dialog").empty());
    AppState signedOut = state;
    // Only the token goes; the status still says signed in. That is enough for the view to count
    // the user as signed out.
    signedOut.settings.remoteAuthorizationAccessToken.clear();
    EXPECT_TRUE(ui::findByRole(render(signedOut), "dialog").empty());
    // The flags stay: back on the view, they show again.
    EXPECT_EQ(ui::findByRole(render(onFeedback(elsewhere)), "dialog").size(), 2u);
}

// --- New-ticket dialog ---------------------------------------------------------------------

TEST(NewTicketDialog, TheFormTheDraftAndTheSubmitRule) {
    AppState state = onFeedback(signedIn());
    state.catalogue = testing::catalogueOf({"ocr", "rename"});
    state.feedback.newTicketDialogOpen = true;
    state.feedback.draft.type = "tool_request";
    state.feedback.draft.toolId = "rename";
    state.feedback.draft.contact = "qq 123";
    // One character plus a space has length 2, so the submit check below would pass wrongly if the
    // content were not trimmed.
    state.feedback.draft.content = "x ";
    // The state names the open dropdown, so only that one shows its options; the type dropdown
    // adds none to the list collected below.
    state.openDropdown = std::string(kFeedbackToolDropdown);
    Element root = render(state);
    const Element& dialog = only(ui::findByRole(root, "dialog"), "dialog");
    EXPECT_EQ(ui::accessibleName(root, dialog), "提交新反馈");
    EXPECT_EQ(*byClass(root, "feedback-dialog-backdrop").attr("data-kl-backdrop"),
              "closeNewTicket");

    std::vector<const Element*> values = findByClass(dialog, "kl-dropdown-value");
    // The type comes first and the related tool second; the indexes below depend on that order.
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(text(*values[0]), "新增工具建议");
    EXPECT_EQ(text(*values[1]), "工具 rename");
    // The open related-tool list: no tool first, then the catalogue in order.
    std::vector<std::string> options;
    for (const Element* option : findByClass(dialog, "kl-dropdown-option")) {
        options.push_back(text(*option));
    }
    EXPECT_EQ(options, (std::vector<std::string>{"不关联工具", "工具 ocr", "工具 rename"}));

    const Element& content = only(ui::findByLabel(dialog, "反馈内容"), "content");
    EXPECT_EQ(content.tag, "textarea");
    EXPECT_EQ(*content.attr("rows"), "6");
    // The text area reports its text and its pasted images: both find their arguments.
    EXPECT_EQ(*content.attr("data-kl-input"), "editFeedback");
    EXPECT_EQ(*content.attr("data-kl-paste"), "pasteAttachments");
    // The element has one argument attribute for both events: "field" serves the edit and "target"
    // the paste. Dropping either key would break one of the two actions.
    EXPECT_EQ(parseJson(*content.attr("data-kl-args")).value(),
              (Json{{"field", "content"}, {"target", "ticket"}}));
    // The limit is 5 × 1024 × 1024 bytes.
    EXPECT_EQ(*content.attr("data-kl-max-bytes"), "5242880");
    EXPECT_EQ(
        std::get<std::string>(*only(ui::findByLabel(dialog, "联系方式"), "contact").prop("value")),
        "qq 123");

    // One character and a space: submit stays off; two characters turn it on.
    EXPECT_TRUE(disabled(button(dialog, "提交反馈")));
    // Four characters that trim to two, the smallest content that may be sent.
    state.feedback.draft.content = " xy ";
    EXPECT_FALSE(disabled(button(render(state), "提交反馈")));
    state.feedback.feedbackSubmitting = true;
    Element sending = render(state);
    EXPECT_TRUE(disabled(button(sending, "提交中")));
    // Both close buttons have the same label, so they are told apart by document order. While
    // sending, only the heading's one still works.
    std::vector<const Element*> closeButtons = ui::findByLabel(sending, "关闭");
    ASSERT_EQ(closeButtons.size(), 2u);
    EXPECT_FALSE(disabled(*closeButtons[0])) << "the heading's close button";
    EXPECT_TRUE(disabled(*closeButtons[1])) << "the bottom one, while sending";
}

TEST(AttachmentBox, TheAddButtonThePendingImagesAndTheirRemoveButtons) {
    struct Case {
        std::size_t images;
        bool submitting;
        bool enabled;
    };
    // The add button goes off at three images, and also below that number while a ticket is being
    // sent: two images leave it on, but two while sending do not.
    const Case cases[] = {{0, false, true}, {2, false, true}, {3, false, false}, {2, true, false}};
    for (const Case& c : cases) {
        AppState state = onFeedback(signedIn());
        state.feedback.newTicketDialogOpen = true;
        state.feedback.feedbackSubmitting = c.submitting;
        for (std::size_t i = 0; i < c.images; ++i) {
            state.feedback.draft.attachments.push_back(
                pending("local-" + std::to_string(i), i == 0 ? "" : "shot.png"));
        }
        Element root = render(state);
        const Element& picker = byClass(root, "kl-file-picker");
        const Element& add = button(picker, "添加图片");
        EXPECT_EQ(!disabled(add), c.enabled) << c.images << (c.submitting ? " sending" : "");
        const Element& input = byClass(picker, "kl-file-input");
        EXPECT_EQ(*input.attr("accept"), "image/png,image/jpeg,image/webp,image/gif");
        EXPECT_NE(input.attr("multiple"), nullptr);
        EXPECT_EQ(*input.attr("data-kl-files"), "addAttachments");
        EXPECT_EQ(findByClass(root, "feedback-local-attachment").size(), c.images);
        // The list container is left out entirely when there are no images, not rendered empty.
        EXPECT_EQ(findByClass(root, "feedback-local-attachments").size(), c.images > 0 ? 1u : 0u);
    }

    // The reply box of the detail dialog uses the same attachment markup as the new-ticket form,
    // so the same class queries work on it.
    AppState state = detailOf(ticket("FT-1", "open"));
    // 3000 bytes is not a round number of kilobytes; it must be shown as "3 KB".
    state.feedback.reply.attachments = {pending("local-a", ""), pending("local-b", "b.png", 3000)};
    Element root = render(state);
    std::vector<const Element*> rows = findByClass(root, "feedback-local-attachment");
    ASSERT_EQ(rows.size(), 2u);
    const Element& thumb = byClass(*rows[0], "feedback-local-attachment-thumb");
    // The preview address ends in the local id, which is what ties a thumbnail to its pending file
    // before upload.
    EXPECT_EQ(*thumb.attr("src"), "kitelane://app/previews/local-a");
    // A file without a name gets a general description, so the image is never left without
    // alternative text.
    EXPECT_EQ(*thumb.attr("alt"), "待上传");
    EXPECT_EQ(text(byClass(*rows[1], "feedback-local-attachment-copy")), "b.png3 KB");
    // The accessible name adds the file name so that several remove buttons can be told apart,
    // while the visible text stays short.
    const Element& remove = button(*rows[1], "移除: b.png");
    EXPECT_EQ(text(remove), "移除");
    // "target" says which draft loses the image: "reply" here, where the new-ticket form uses
    // "ticket". The local id then picks the file within it.
    EXPECT_EQ(parseJson(*remove.attr("data-kl-args")).value(),
              (Json{{"target", "reply"}, {"localId", "local-b"}}));
}

// --- Ticket-detail dialog ------------------------------------------------------------------

TEST(TicketDetailDialog, TheConversationWithStaffRepliesAndAttachments) {
    // The line break tests two treatments of the same text: the dialog's name turns it into a
    // space, and the message body keeps it.
    FeedbackTicket t = ticket("FT-1", "answered", "第一行\n第二行");
    t.messages[0].attachments = {{"FA-1", 2048}};
    t.messages.push_back({"m2", "site_owner", "已修复", "2026-06-09T09:00:00.000Z", {}});
    // A message with an empty author must be shown as the user's, not as a staff reply.
    t.messages.push_back({"m3", "", "谢谢", "2026-06-09T10:00:00.000Z", {}});
    Element root = render(detailOf(t));
    const Element& dialog = only(ui::findByRole(root, "dialog"), "dialog");
    EXPECT_TRUE(dialog.hasClass("feedback-dialog-wide"));
    EXPECT_EQ(ui::accessibleName(root, dialog), "第一行 第二行");
    EXPECT_EQ(
        text(byClass(dialog, "feedback-dialog-subline")),
        "使用问题 · 创建于 " + ui::texts(ui::Locale::zhCN).dateTime("2026-06-08T10:00:00.000Z"));
    EXPECT_TRUE(byClass(dialog, "feedback-dialog-status").children.size() == 2u);

    std::vector<const Element*> messages = findByClass(dialog, "feedback-message");
    ASSERT_EQ(messages.size(), 3u);
    const char* authors[] = {"用户反馈", "后台回复", "用户反馈"};
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // The author is the first child of the message's first child. at() throws when the
        // structure changes, so wrapping the heading in another element breaks this line.
        EXPECT_EQ(text(messages[i]->children.at(0).children.at(0)), authors[i]) << i;
    }
    // The class is built from the raw author value, underscore included, so a style rule must use
    // that exact spelling.
    EXPECT_TRUE(messages[1]->hasClass("is-site_owner"));
    EXPECT_TRUE(messages[0]->hasClass("is-user"));
    // Uses the raw text content, since text() would collapse the line break that this line checks.
    EXPECT_EQ(ui::textContent(byClass(*messages[0], "feedback-message-content")), "第一行\n第二行");
    const Element& open = button(*messages[0], "查看图片 · 2 KB");
    EXPECT_EQ(*open.attr("data-kl-click"), "openAttachment");
    // The size is written as a double to match the number that parsing yields. It travels with the
    // id in the button's arguments.
    EXPECT_EQ(parseJson(*open.attr("data-kl-args")).value(),
              (Json{{"id", "FA-1"}, {"sizeBytes", 2048.0}}));
    EXPECT_TRUE(findByClass(*messages[1], "feedback-attachment-list").empty());
}

// Only the status "closed" ends the conversation. A declined ticket keeps its reply box even
// though it has a closing reason, and a closed one without a reason shows "-".
TEST(TicketDetailDialog, AClosedTicketShowsThePanelInsteadOfTheReplyBox) {
    struct Case {
        const char* status;
        std::optional<std::string> reason;
        const char* panel;  // nullptr: the reply box
    };
    const Case cases[] = {
        {"closed", std::nullopt, "工单已关闭，不能继续回复。关闭原因: -"},
        {"closed", "已在 1.2.0 修复", "工单已关闭，不能继续回复。关闭原因: 已在 1.2.0 修复"},
        {"declined", "不在计划内", nullptr},
        {"open", std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        FeedbackTicket t = ticket("FT-1", c.status);
        t.closedReason = c.reason;
        AppState state = detailOf(t);
        // Gives the reply some content, so that the send button is expected to be enabled wherever
        // the box is shown.
        state.feedback.reply.content = "还有一个问题";
        Element root = render(state);
        if (c.panel != nullptr) {
            EXPECT_EQ(text(byClass(root, "feedback-closed-panel")), c.panel);
            EXPECT_TRUE(findByClass(root, "feedback-reply-box").empty());
            // Checks the field by its label too, so a reply field placed outside the box would
            // also be caught.
            EXPECT_TRUE(ui::findByLabel(root, "继续补充").empty());
        } else {
            EXPECT_TRUE(findByClass(root, "feedback-closed-panel").empty()) << c.status;
            const Element& box = byClass(root, "feedback-reply-box");
            const Element& reply = only(ui::findByLabel(box, "继续补充"), "reply");
            EXPECT_EQ(*reply.attr("rows"), "4");
            EXPECT_EQ(*reply.attr("data-kl-paste"), "pasteAttachments");
            EXPECT_FALSE(disabled(button(box, "发送补充")));
        }
    }
}

TEST(TicketDetailDialog, TheMetaRowHoldsTheRelatedToolOrNothing) {
    FeedbackTicket t = ticket("FT-1", "open");
    // The row itself stays in the dialog when there is no tool; it just has no children.
    EXPECT_TRUE(byClass(render(detailOf(t)), "feedback-dialog-meta").children.empty());
    t.toolId = "screenshot-ocr";
    // detailOf is called again because the earlier state held a copy of the ticket without the
    // tool. With no catalogue set up, the tag shows the tool's id as it is.
    EXPECT_EQ(text(byClass(render(detailOf(t)), "feedback-tool-tag")), "screenshot-ocr");
}

TEST(TicketDetailDialog, ErrorsShowInTheDialogAndTheViewBehindIt) {
    FeedbackTicket t = ticket("FT-1", "closed");
    AppState state = detailOf(t);
    // There is one error text in the state, and both places read it.
    state.feedback.errorText = "附件暂不可用，错误码 404。";
    Element root = render(state);
    std::vector<const Element*> lines = findByClass(root, "feedback-error");
    ASSERT_EQ(lines.size(), 2u) << "the view's and the dialog's";
    // Ids must be unique in a page; two lines with the same id would make any reference to it
    // ambiguous.
    EXPECT_NE(*lines[0]->attr("id"), *lines[1]->attr("id"));
}

}  // namespace
}  // namespace kl
