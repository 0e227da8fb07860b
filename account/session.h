#pragma once

// Sign-in, registration and the session.
//
// A user signs in (or registers) with an e-mail address and a password. A successful answer
// brings a bearer token, which lives in the settings for this run only (the state document
// never carries it), and the account's state. On request the e-mail and the password are
// remembered (the password in protected storage) and the hub can then sign in by itself once
// per run. Signing out is local: the token and the signed-in status are forgotten and the
// service is told nothing.
//
// The pure functions take the slice current when they are applied and return it unchanged
// when they have nothing to do. The effects (authenticateAccount, submitSignInDialog,
// startAutoSignIn) read what they send from the slice they are given and hand their outcome
// back through `apply` as one updater.

#include <optional>
#include <string>
#include <string_view>

#include "account/account_state.h"
#include "account/service_client.h"

namespace kl {

inline constexpr std::string_view kLoginPath = "/api/client/auth/login";
inline constexpr std::string_view kRegisterPath = "/api/client/accounts/register";
inline constexpr std::string_view kAccountProvider = "kitelane-account";
// Passwords shorter than this many UTF-16 code units are not sent.
inline constexpr std::size_t kMinPasswordLength = 8;

enum class SignInMode { Login, Register };

struct SignInOptions {
    bool closeDialogOnSuccess = false;
    bool showDialogErrorOnFailure = false;
};

// Shown (in the dialog) for a failure that is not an AccountServiceError: "登录失败，请稍后重试。"
[[nodiscard]] LocalizedText signInFallbackText();

// Signed in: the account's status is "remote-authenticated" and there is a token (after
// trimming). Everything that depends on being signed in uses this and nothing else.
[[nodiscard]] bool isSignedIn(const HubSettings& settings, const AccountState& account);
[[nodiscard]] bool isSignedIn(const AccountSlice& slice);

// The dialog may submit: a base URL, an e-mail (after trimming), a password of at least 8
// UTF-16 code units (not trimmed), and no attempt in flight.
[[nodiscard]] bool canSubmitSignIn(const HubSettings& settings, const SignInDialogState& dialog,
                                   bool busy);
[[nodiscard]] bool canSubmitSignIn(const AccountSlice& slice);

// The JSON bodies: {deviceId, email, locale, password, provider} and {deviceId, email,
// password}.
[[nodiscard]] Json signInRequestBody(std::string_view deviceId, std::string_view email,
                                     std::string_view locale, std::string_view password);
[[nodiscard]] Json registrationRequestBody(std::string_view deviceId, std::string_view email,
                                           std::string_view password);

// What a successful answer brings.
struct SignInReply {
    std::optional<std::string> accessToken;  // absent when the answer has no string token
    Json authorization;                      // an object
};

// The payload of a successful answer read as a sign-in result. An answer without an
// `authorization` object cannot form an account state, so it fails (as a plain failure,
// which the dialog shows with its fallback text and the log as the generic account error).
[[nodiscard]] AccountResult<SignInReply> readSignInReply(const Json& payload);

// ---------------------------------------------------------------------------------------
// The steps of an attempt

// Its start: the dialog's error cleared when the attempt shows its errors there, and
// signInBusy set.
[[nodiscard]] AccountSlice signInStarted(const AccountSlice& slice, SignInOptions options);

// A success, applied to the slice current when the answer arrived. `account` is the
// normalised `authorization` of the reply (normalizeAccountState with the service origin).
// The settings remember the e-mail and password only when remember-password or automatic
// sign-in is on then; the token is the reply's when it brought one, else the one before.
[[nodiscard]] AccountSlice applySignInSuccess(const AccountSlice& slice, SignInMode mode,
                                              std::string_view email, std::string_view password,
                                              SignInOptions options,
                                              const std::optional<std::string>& accessToken,
                                              AccountState account, const Clock& clock,
                                              Random& random);

// A failure: the dialog shows its text when the attempt shows errors there; the failure is
// logged; settings and account state stay; signInBusy clears.
[[nodiscard]] AccountSlice applySignInFailure(const AccountSlice& slice,
                                              const AccountFailure& failure, SignInOptions options,
                                              const Clock& clock, Random& random);

// One attempt: signInStarted, the request without a token, then the success or failure step.
// `email` is sent as given (callers trim it).
void authenticateAccount(const AccountPorts& ports, const AccountSlice& current, SignInMode mode,
                         std::string email, std::string password, SignInOptions options,
                         ApplyAccountUpdate apply);

// The dialog's sign-in (mode Login) or register action: authenticateAccount with the dialog's
// e-mail trimmed and its password as typed, closing the dialog on success and showing a
// failure in it. Does nothing unless canSubmitSignIn holds; answers whether it started.
bool submitSignInDialog(const AccountPorts& ports, const AccountSlice& current, SignInMode mode,
                        ApplyAccountUpdate apply);

// ---------------------------------------------------------------------------------------
// The automatic sign-in

// Whether the automatic sign-in is due, checked in this order: the local state has been
// loaded; it has not been attempted in this run; not signed in; a base URL; automatic sign-in
// and remember-password both on; a remembered e-mail (after trimming) and a remembered
// password of at least 8 UTF-16 code units.
[[nodiscard]] bool autoSignInDue(bool localStateLoaded, bool autoSignInAttempted,
                                 const HubSettings& settings, const AccountState& account);

// When due, marks it attempted and signs in with the remembered e-mail (trimmed) and password,
// neither closing nor touching the dialog. Answers whether it started.
bool startAutoSignIn(const AccountPorts& ports, const AccountSlice& current,
                     ApplyAccountUpdate apply);

// ---------------------------------------------------------------------------------------
// The options (settings changes; the dialog's fields are not touched)

// On: remember-password on. Off: remember-password and automatic sign-in off, the remembered
// e-mail and password emptied (which removes the protected copy at the next save).
[[nodiscard]] HubSettings setRememberPassword(const HubSettings& settings, bool on);
// On: automatic sign-in and remember-password on. Off: automatic sign-in off.
[[nodiscard]] HubSettings setAutoLogin(const HubSettings& settings, bool on);

// ---------------------------------------------------------------------------------------
// Signing out and the dialogs

// The local sign-out: the confirmation closes, the account becomes anonymous with the same
// device id, automatic sign-in turns off and the token is emptied (the remembered e-mail and
// password stay), the feedback list, selection and texts are cleared, and the sign-out is
// logged. Nothing is sent.
[[nodiscard]] AccountSlice signOut(const AccountSlice& slice, const Clock& clock, Random& random);

// Opening or closing the dialog, and editing either field, clears its error text.
[[nodiscard]] SignInDialogState openSignInDialog(const SignInDialogState& dialog);
[[nodiscard]] SignInDialogState closeSignInDialog(const SignInDialogState& dialog);
[[nodiscard]] SignInDialogState editSignInEmail(const SignInDialogState& dialog, std::string email);
[[nodiscard]] SignInDialogState editSignInPassword(const SignInDialogState& dialog,
                                                   std::string password);

}  // namespace kl
