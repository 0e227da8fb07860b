/*
 * Turns sign-in, registration and sign-out into changes of an AccountSlice. authenticateAccount
 * drives an attempt: it applies signInStarted, posts the JSON body, and once the answer arrives
 * hands over applySignInSuccess or applySignInFailure, to run on the slice that is current then.
 * submitSignInDialog and startAutoSignIn lead into it, each behind its own check. signInBusy joins
 * the steps: the start sets it, both endings clear it, and the dialog cannot submit in between.
 * The slice functions change a copy of their input and return it, so the request itself is made
 * only in authenticateAccount.
 */
#include "account/session.h"

#include <utility>

#include "account/text.h"
#include "core/activity_log.h"

namespace kl {

namespace {

std::vector<AuditLogEntry> withLogEntry(const std::vector<AuditLogEntry>& log,
                                        AuditLogEntry entry) {
    return mergeLogEntries(log, {std::move(entry)});
}

// Entries made here have the succeeded status. applySignInFailure builds its own entry because it
// needs the failed status and the error's metadata.
AuditLogEntry accountLogEntry(std::string zh, std::string en, const Clock& clock, Random& random) {
    return hubLogEntry(LogCategoryKind::License, std::move(zh), std::move(en),
                       LogStatusKind::Succeeded, clock, random);
}

}  // namespace

LocalizedText signInFallbackText() {
    return LocalizedText::of("登录失败，请稍后重试。", "Sign-in failed. Please try again later.");
}

// The status alone is not enough: the token is kept for this run only, and a request that needs
// one fails without it.
bool isSignedIn(const HubSettings& settings, const AccountState& account) {
    return account.auth.status == kAuthRemoteAuthenticated &&
           !trimText(settings.remoteAuthorizationAccessToken).empty();
}

bool isSignedIn(const AccountSlice& slice) {
    return isSignedIn(slice.settings, slice.account);
}

bool canSubmitSignIn(const HubSettings& settings, const SignInDialogState& dialog, bool busy) {
    // The minimum is counted in UTF-16 code units, so four emoji above U+FFFF give 4 × 2 = 8 and
    // pass, while seven ASCII letters do not. Spaces in the password count too.
    return !trimText(settings.remoteAuthorizationBaseUrl).empty() &&
           !trimText(dialog.email).empty() && utf16Length(dialog.password) >= kMinPasswordLength &&
           !busy;
}

bool canSubmitSignIn(const AccountSlice& slice) {
    return canSubmitSignIn(slice.settings, slice.signInDialog, slice.signInBusy);
}

Json signInRequestBody(std::string_view deviceId, std::string_view email, std::string_view locale,
                       std::string_view password) {
    return Json{{"deviceId", deviceId},
                {"email", email},
                {"locale", locale},
                {"password", password},
                {"provider", kAccountProvider}};
}

Json registrationRequestBody(std::string_view deviceId, std::string_view email,
                             std::string_view password) {
    return Json{{"deviceId", deviceId}, {"email", email}, {"password", password}};
}

AccountResult<SignInReply> readSignInReply(const Json& payload) {
    const Json* authorization = jsonMember(payload, "authorization");
    if (!jsonIsObject(authorization)) {
        return fail(AccountFailure(std::string("the sign-in answer has no authorization object")));
    }
    // A missing token is no failure here; applySignInSuccess then keeps the token already in the
    // settings. The authorization object is copied, so the reply does not depend on the payload's
    // lifetime.
    return SignInReply{jsonString(payload, "accessToken"), *authorization};
}

AccountSlice signInStarted(const AccountSlice& slice, SignInOptions options) {
    AccountSlice next = slice;
    // An attempt that does not report in the dialog leaves an error already shown there alone.
    if (options.showDialogErrorOnFailure) {
        next.signInDialog.errorText.clear();
    }
    next.signInBusy = true;
    return next;
}

AccountSlice applySignInSuccess(const AccountSlice& slice, SignInMode mode, std::string_view email,
                                std::string_view password, SignInOptions options,
                                const std::optional<std::string>& accessToken, AccountState account,
                                const Clock& clock, Random& random) {
    AccountSlice next = slice;
    HubSettings& settings = next.settings;
    // The options as they are now: they stay usable while the attempt runs.
    bool remember = settings.rememberLoginPassword || settings.autoLoginEnabled;
    // From here on the edits go through a reference into `next`, so the slice passed in stays as
    // it was.
    settings.authorizationSourceMode = kApiModeRemote;
    // Either option is enough to remember, and the result is written back. With remember-password
    // off and automatic sign-in on, remember-password becomes true, which autoSignInDue requires.
    settings.rememberLoginPassword = remember;
    // When nothing is to be remembered, both values are emptied rather than left, so those of an
    // earlier sign-in do not survive this one.
    settings.rememberedLoginEmail = remember ? std::string(email) : std::string();
    settings.rememberedLoginPassword = remember ? std::string(password) : std::string();
    if (accessToken) {
        settings.remoteAuthorizationAccessToken = *accessToken;
    }
    next.account = std::move(account);
    if (options.closeDialogOnSuccess) {
        next.signInDialog.open = false;
    }
    // The dialog's e-mail is set whatever the options say. The password field is emptied unless it
    // is to be remembered, so it does not linger in the dialog state.
    next.signInDialog.email = std::string(email);
    if (!remember) {
        next.signInDialog.password.clear();
    }
    next.auditLogs = withLogEntry(
        next.auditLogs,
        mode == SignInMode::Register
            ? accountLogEntry("会员账户已注册并登录", "Member account registered and signed in",
                              clock, random)
            : accountLogEntry("会员账户已登录", "Member account signed in", clock, random));
    next.signInBusy = false;
    return next;
}

AccountSlice applySignInFailure(const AccountSlice& slice, const AccountFailure& failure,
                                SignInOptions options, const Clock& clock, Random& random) {
    AccountSlice next = slice;
    if (options.showDialogErrorOnFailure) {
        // The locale is the one set when the answer arrives, not when the attempt began.
        next.signInDialog.errorText =
            accountErrorText(failure, next.settings.locale, signInFallbackText());
    }
    // The dialog and the log can word the same failure differently. For a plain text such as the
    // one from readSignInReply, the dialog shows signInFallbackText, while the log gets the
    // generic account error with that text in its metadata.
    AccountServiceError error = asAccountServiceError(failure);
    next.auditLogs = withLogEntry(
        next.auditLogs,
        hubLogEntry(LogCategoryKind::License, localize(error.localizedMessage, kLocaleZhCN),
                    localize(error.localizedMessage, kLocaleEnUS), LogStatusKind::Failed, clock,
                    random, error.metadata));
    next.signInBusy = false;
    return next;
}

void authenticateAccount(const AccountPorts& ports, const AccountSlice& current, SignInMode mode,
                         std::string email, std::string password, SignInOptions options,
                         ApplyAccountUpdate apply) {
    // Applied before the request is made, so the start is handed over ahead of either ending,
    // which clears signInBusy.
    apply([options](const AccountSlice& slice) { return signInStarted(slice, options); });

    const std::string& deviceId = current.account.auth.deviceId;
    // The body must be built before the callback below takes over `email` and `password` by move.
    Json body = mode == SignInMode::Register
                    ? registrationRequestBody(deviceId, email, password)
                    : signInRequestBody(deviceId, email, current.settings.locale, password);
    std::string path(mode == SignInMode::Register ? kRegisterPath : kLoginPath);

    AccountTransport transport{ports.loop, ports.http};
    // `false` means that no token is needed: the request skips the token check and sends no
    // Authorization header, as signing in is what brings the token. The answer arrives after this
    // function has returned, so the callback holds its own copies of what it uses.
    accountJsonRequest(
        transport, current.settings, std::move(path), HttpMethod::Post, std::move(body), false,
        [ports, mode, email = std::move(email), password = std::move(password), options,
         apply = std::move(apply)](AccountResult<Json> outcome) {
            // A failed request and an answer that cannot be read end up in the same `reply`, so
            // one branch below handles both. Each way through the callback must apply an ending,
            // or signInBusy would stay set and block the dialog.
            AccountResult<SignInReply> reply =
                outcome ? readSignInReply(*outcome)
                        : AccountResult<SignInReply>(fail(std::move(outcome).error()));
            if (!reply) {
                apply([failure = std::move(reply).error(), options, ports](const AccountSlice& s) {
                    return applySignInFailure(s, failure, options, ports.clock, ports.random);
                });
                return;
            }
            // Adopting the reply's device id keeps it in the key/value store, so it happens
            // here rather than inside the pure update.
            AccountState account = normalizeAccountState(
                reply->authorization, AccountOrigin::ServiceReply, ports.keyValues, ports.random);
            // The updater gets the token and account ready made and passes on a copy of the
            // account, since its captures are const.
            apply([mode, email, password, options, token = reply->accessToken,
                   account = std::move(account), ports](const AccountSlice& s) {
                return applySignInSuccess(s, mode, email, password, options, token, account,
                                          ports.clock, ports.random);
            });
        });
}

bool submitSignInDialog(const AccountPorts& ports, const AccountSlice& current, SignInMode mode,
                        ApplyAccountUpdate apply) {
    if (!canSubmitSignIn(current)) {
        return false;
    }
    authenticateAccount(
        ports, current, mode, trimText(current.signInDialog.email), current.signInDialog.password,
        SignInOptions{.closeDialogOnSuccess = true, .showDialogErrorOnFailure = true},
        std::move(apply));
    return true;
}

bool autoSignInDue(bool localStateLoaded, bool autoSignInAttempted, const HubSettings& settings,
                   const AccountState& account) {
    // The last conditions repeat what the dialog would ask for, because startAutoSignIn goes
    // straight to authenticateAccount without canSubmitSignIn.
    return localStateLoaded && !autoSignInAttempted && !isSignedIn(settings, account) &&
           !trimText(settings.remoteAuthorizationBaseUrl).empty() && settings.autoLoginEnabled &&
           settings.rememberLoginPassword && !trimText(settings.rememberedLoginEmail).empty() &&
           utf16Length(settings.rememberedLoginPassword) >= kMinPasswordLength;
}

bool startAutoSignIn(const AccountPorts& ports, const AccountSlice& current,
                     ApplyAccountUpdate apply) {
    if (!autoSignInDue(current.localStateLoaded, current.autoSignInAttempted, current.settings,
                       current.account)) {
        return false;
    }
    // Marked before the request and not undone on failure, so a rejected password is not sent
    // again by itself in this run.
    apply([](const AccountSlice& slice) {
        AccountSlice next = slice;
        next.autoSignInAttempted = true;
        return next;
    });
    authenticateAccount(
        ports, current, SignInMode::Login, trimText(current.settings.rememberedLoginEmail),
        current.settings.rememberedLoginPassword,
        SignInOptions{.closeDialogOnSuccess = false, .showDialogErrorOnFailure = false},
        std::move(apply));
    return true;
}

HubSettings setRememberPassword(const HubSettings& settings, bool on) {
    HubSettings next = settings;
    next.rememberLoginPassword = on;
    if (!on) {
        // Automatic sign-in cannot work without remembered details, so it goes off with them.
        // Together with setAutoLogin this keeps the rule that automatic sign-in on means
        // remember-password on.
        next.autoLoginEnabled = false;
        next.rememberedLoginEmail.clear();
        next.rememberedLoginPassword.clear();
    }
    return next;
}

HubSettings setAutoLogin(const HubSettings& settings, bool on) {
    HubSettings next = settings;
    next.autoLoginEnabled = on;
    // Turning it off leaves remember-password and the remembered details alone, so the two options
    // are not symmetrical.
    if (on) {
        next.rememberLoginPassword = true;
    }
    return next;
}

AccountSlice signOut(const AccountSlice& slice, const Clock& clock, Random& random) {
    AccountSlice next = slice;
    next.signOutConfirmOpen = false;
    // The device id is carried over, so the next sign-in sends the same one.
    next.account = anonymousAccountState(slice.account.auth.deviceId);
    // Without this, the remembered details that stay in the settings would sign the user in again
    // at the next run.
    next.settings.autoLoginEnabled = false;
    next.settings.remoteAuthorizationAccessToken.clear();
    // Tickets, selection and texts belong to the member who leaves, so the next one must not see
    // them. The other feedback fields are kept.
    FeedbackState& feedback = next.feedback;
    feedback.tickets = emptyFeedbackTicketList();
    feedback.selectedTicketId.clear();
    feedback.errorText.clear();
    feedback.noticeText.clear();
    next.auditLogs = withLogEntry(
        next.auditLogs,
        accountLogEntry("会员账户已退出登录", "Member account signed out", clock, random));
    return next;
}

SignInDialogState openSignInDialog(const SignInDialogState& dialog) {
    SignInDialogState next = dialog;
    // The fields keep what they held, so an e-mail typed earlier is still there on reopening.
    next.open = true;
    next.errorText.clear();
    return next;
}

SignInDialogState closeSignInDialog(const SignInDialogState& dialog) {
    SignInDialogState next = dialog;
    next.open = false;
    next.errorText.clear();
    return next;
}

SignInDialogState editSignInEmail(const SignInDialogState& dialog, std::string email) {
    SignInDialogState next = dialog;
    next.email = std::move(email);
    next.errorText.clear();
    return next;
}

SignInDialogState editSignInPassword(const SignInDialogState& dialog, std::string password) {
    SignInDialogState next = dialog;
    next.password = std::move(password);
    next.errorText.clear();
    return next;
}

}  // namespace kl
