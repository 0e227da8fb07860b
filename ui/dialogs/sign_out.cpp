// The sign-out confirmation: a warning mark beside the question, Cancel and Sign out. There is
// no close button; the backdrop cancels.

#include "ui/dialogs/dialogs.h"
#include "ui/dialogs/modal.h"

namespace kl::dialogs {

using ui::el;
using ui::Element;
namespace kit = ui::kit;

// Needs only the texts: nothing in it depends on the app state, so it has no busy form and no
// error line, and it looks the same at each draw in one locale.
Element signOutDialog(const ui::Texts& t) {
    constexpr std::string_view kTitleId = "logout-confirm-title";
    // Used by the Cancel button and as the frame's close action, so leaving by the backdrop or by
    // Escape means the same as pressing Cancel.
    const kit::Action cancel{std::string(account_action::kCancelSignOut)};
    // The icon is hidden from screen readers because it only decorates the question; the h2 beside
    // it has the id that names the dialog.
    Element copy = el("div")
                       .cls("logout-confirm-copy")
                       .add(el("div")
                                .cls("logout-confirm-title-row")
                                .add(el("span")
                                         .cls("logout-confirm-warning-icon")
                                         .setAttr("aria-hidden", "true")
                                         .add(kit::icon("warning", 18, 2.2)))
                                .add(el("h2")
                                         .setAttr("id", std::string(kTitleId))
                                         .addText(t["account.signOutConfirmTitle"])));
    // The confirm button is the only control here that reports kConfirmSignOut, and its danger
    // variant sets it apart from Cancel.
    Element actions = el("div")
                          .cls("tool-action-row logout-confirm-actions")
                          .add(kit::button({
                              .label = std::string(t["actions.cancel"]),
                              .variant = kit::ButtonVariant::secondary,
                              .iconKey = "cancel",
                              .action = cancel,
                          }))
                          .add(kit::button({
                              .label = std::string(t["actions.signOut"]),
                              .variant = kit::ButtonVariant::danger,
                              .iconKey = "logout",
                              .action = {std::string(account_action::kConfirmSignOut)},
                          }));
    // Both elements carry the sign-in dialog's classes as well as their own, so a style change to
    // auth-dialog or auth-dialog-backdrop reaches this dialog too.
    return modalFrame({
        .backdropClass = "auth-dialog-backdrop logout-confirm-backdrop",
        .dialogClass = "auth-dialog logout-confirm-dialog",
        .titleId = std::string(kTitleId),
        .close = cancel,
        .children = {std::move(copy), std::move(actions)},
    });
}

}  // namespace kl::dialogs
