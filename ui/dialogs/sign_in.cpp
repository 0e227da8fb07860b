// The sign-in dialog: e-mail and password, the error line that describes both fields while it
// shows, the two options (usable during an attempt), and the sign-in and register buttons,
// enabled while the dialog may submit. Enter in either field signs in when it may.

#include "account/session.h"
#include "ui/dialogs/dialogs.h"
#include "ui/dialogs/modal.h"

namespace kl::dialogs {

namespace {

using ui::el;
using ui::Element;
namespace kit = ui::kit;

// Set on the heading and named again by the frame's aria-labelledby, so both uses have to take
// this constant.
constexpr std::string_view kTitleId = "auth-dialog-title";
// Joins the error line to the two fields: errorLine puts it on the paragraph, and the fields name
// it as their description.
constexpr std::string_view kErrorId = "auth-dialog-error";

}  // namespace

Element signInDialog(const AppState& state, const ui::Texts& t) {
    const SignInDialogState& dialog = state.signInDialog;
    // There is one error text for the whole dialog, so both fields are marked invalid together; it
    // does not say which of them is at fault.
    const bool invalid = !dialog.errorText.empty();
    // One answer governs both buttons, so signing in and registering become available at the same
    // moment.
    const bool canSubmit = canSubmitSignIn(state.settings, state.signInDialog, state.signInBusy);
    // Both fields carry this action whatever canSubmit says; that value disables only the buttons.
    const kit::Action enter{str(account_action::kSignIn)};

    // novalidate turns off the browser's own check of the e-mail field, which would otherwise show
    // its messages beside the dialog's error line.
    Element form = el("form").cls("auth-dialog-form").flag("novalidate");
    // The autofocus mark is set on the element textField returns, and no other field has it, so
    // there is a single candidate for the first focus. The value comes from the state at each
    // draw, which is why every edit has to be reported back.
    form.add(kit::textField({
                                .id = "auth-dialog-email",
                                .label = str(t["account.email"]),
                                .value = dialog.email,
                                .placeholder = str(t["account.emailPlaceholder"]),
                                .type = "email",
                                .autocomplete = "email",
                                .invalid = invalid,
                                .describedBy = invalid ? str(kErrorId) : "",
                                .input = {str(account_action::kEditSignInEmail)},
                                .enter = enter,
                                .extraClass = "remote-auth-field",
                            })
                 .setAttr("data-kl-autofocus", ""));
    // Built like the e-mail field, but the type hides the characters, and the autocomplete value
    // tells a password manager that an existing password is wanted, not a new one.
    form.add(kit::textField({
        .id = "auth-dialog-password",
        .label = str(t["account.password"]),
        .value = dialog.password,
        .placeholder = str(t["account.passwordPlaceholder"]),
        .type = "password",
        .autocomplete = "current-password",
        .invalid = invalid,
        .describedBy = invalid ? str(kErrorId) : "",
        .input = {str(account_action::kEditSignInPassword)},
        .enter = enter,
        .extraClass = "remote-auth-field",
    }));
    // This tests the same text as `invalid`: when it is empty, no line is added and neither field
    // has a description, so describedBy does not name an element that is absent.
    if (std::optional<Element> error = errorLine(dialog.errorText, "auth-dialog-error", kErrorId)) {
        form.add(std::move(*error));
    }
    // The checked states come from the app settings, not from the dialog's own state, so they do
    // not depend on what is typed here. Neither box is given a disabled condition.
    form.add(el("div")
                 .cls("auth-dialog-options")
                 .add(kit::checkbox({
                     .label = str(t["account.rememberPassword"]),
                     .checked = state.settings.rememberLoginPassword,
                     .change = {str(account_action::kSetRememberPassword)},
                     .extraClass = "auth-dialog-check",
                 }))
                 .add(kit::checkbox({
                     .label = str(t["account.autoLogin"]),
                     .checked = state.settings.autoLoginEnabled,
                     .change = {str(account_action::kSetAutoLogin)},
                     .extraClass = "auth-dialog-check",
                 })));

    // While an attempt runs, only the sign-in button changes its label and icon; the register
    // button keeps its own. The row is a sibling of the form, not part of it, so the buttons work
    // through their click actions and not through form submission.
    Element actions =
        el("div")
            .cls("tool-action-row remote-auth-actions")
            .add(kit::button({
                .label = str(t[state.signInBusy ? "actions.working" : "actions.signIn"]),
                .variant = kit::ButtonVariant::primary,
                .iconKey = state.signInBusy ? "update" : "account",
                .disabled = !canSubmit,
                .action = {str(account_action::kSignIn)},
            }))
            .add(kit::button({
                .label = str(t["actions.register"]),
                .variant = kit::ButtonVariant::secondary,
                .iconKey = "account",
                .disabled = !canSubmit,
                .action = {str(account_action::kRegister)},
            }));

    const kit::Action close{str(account_action::kCloseSignIn)};
    // The heading is written out here instead of using feedbackDialogHeading, so the title id has
    // to be set by hand. The children appear in this order: heading, form with its error line,
    // buttons.
    return modalFrame({
        .backdropClass = "auth-dialog-backdrop",
        .dialogClass = "auth-dialog",
        .titleId = str(kTitleId),
        .close = close,
        .children =
            {el("div")
                 .cls("auth-dialog-heading")
                 .add(el("h2").setAttr("id", str(kTitleId)).addText(t["shell.accountEntryLabel"]))
                 .add(closeButton(t, close)),
             std::move(form), std::move(actions)},
    });
}

}  // namespace kl::dialogs
