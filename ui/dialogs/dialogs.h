#pragma once

// The account and feedback dialogs: the sign-in dialog (which also registers), the sign-out
// confirmation, the new-ticket dialog and the ticket-detail dialog, each a pure function of the
// app state and the texts of its locale, drawn in the shared modal frame (modal.h). The shell
// puts the two account dialogs above the window; the feedback view holds the other two.
//
// Their controls report the actions below (docs/render-protocol.md); HubShell turns them into
// calls of the account wiring.

#include <optional>
#include <string_view>

#include "account/account_state.h"
#include "app/app_state.h"
#include "ui/render/element.h"
#include "ui/texts/texts.h"

namespace kl {

namespace account_action {
// The account entry and the feedback view's sign-in button.
inline constexpr std::string_view kOpenSignIn = "openSignIn";
// The close button and the backdrop of the sign-in dialog.
inline constexpr std::string_view kCloseSignIn = "closeSignIn";
// The fields' values on every edit.
inline constexpr std::string_view kEditSignInEmail = "editSignInEmail";
inline constexpr std::string_view kEditSignInPassword = "editSignInPassword";
// The primary button and Enter in either field; the register button.
inline constexpr std::string_view kSignIn = "signIn";
inline constexpr std::string_view kRegister = "register";
// The two checkboxes, with their new checked state.
inline constexpr std::string_view kSetRememberPassword = "setRememberPassword";
inline constexpr std::string_view kSetAutoLogin = "setAutoLogin";
// The dock's sign-out button, and the confirmation's two buttons (the backdrop cancels).
inline constexpr std::string_view kOpenSignOut = "openSignOut";
inline constexpr std::string_view kCancelSignOut = "cancelSignOut";
inline constexpr std::string_view kConfirmSignOut = "confirmSignOut";

// The feedback view and its dialogs.
inline constexpr std::string_view kRefreshFeedback = "refreshFeedback";
inline constexpr std::string_view kOpenNewTicket = "openNewTicket";
inline constexpr std::string_view kCloseNewTicket = "closeNewTicket";
// {"ticketId": id}: a ticket row.
inline constexpr std::string_view kChooseTicket = "chooseTicket";
inline constexpr std::string_view kCloseTicketDetail = "closeTicketDetail";
// {"field": "contact" | "content" | "reply"}: a draft's text on every edit.
inline constexpr std::string_view kEditFeedback = "editFeedback";
// {"value": …}: the new-ticket dialog's two dropdowns.
inline constexpr std::string_view kChooseFeedbackType = "chooseFeedbackType";
inline constexpr std::string_view kChooseFeedbackTool = "chooseFeedbackTool";
// {"id": dropdown id}: a dropdown's trigger; a press outside or Escape closes it.
inline constexpr std::string_view kToggleDropdown = "toggleDropdown";
inline constexpr std::string_view kCloseDropdown = "closeDropdown";
inline constexpr std::string_view kSubmitFeedback = "submitFeedback";
inline constexpr std::string_view kSendReply = "sendReply";
// {"target": "ticket" | "reply"}: chosen files (the file picker) and pasted ones (the text
// areas), reported as "files" events.
inline constexpr std::string_view kAddAttachments = "addAttachments";
inline constexpr std::string_view kPasteAttachments = "pasteAttachments";
// {"target": …, "localId": id}
inline constexpr std::string_view kRemoveAttachment = "removeAttachment";
// {"id": attachment id, "sizeBytes": n}
inline constexpr std::string_view kOpenAttachment = "openAttachment";
}  // namespace account_action

// The ids of the new-ticket dialog's dropdowns (AppState::openDropdown).
inline constexpr std::string_view kFeedbackTypeDropdown = "feedback-type";
inline constexpr std::string_view kFeedbackToolDropdown = "feedback-tool";

// The attachment targets as the actions name them.
inline constexpr std::string_view kTicketTarget = "ticket";
inline constexpr std::string_view kReplyTarget = "reply";

namespace dialogs {

ui::Element signInDialog(const AppState& state, const ui::Texts& t);
ui::Element signOutDialog(const ui::Texts& t);
ui::Element newTicketDialog(const AppState& state, const ui::Texts& t);
ui::Element ticketDetailDialog(const AppState& state, const FeedbackTicket& ticket,
                               const ui::Texts& t);

// The badge of a ticket status: closed and declined danger, open and user_replied warning,
// accepted accent, any other neutral; labelled with the status's text.
ui::Element ticketStatusBadge(const ui::Texts& t, std::string_view status);

// The feedback error line (`feedback-error`), or nothing while the text is empty. `id` tells
// the view's line from the dialogs' (several may be on screen at once).
std::optional<ui::Element> feedbackErrorLine(std::string_view text, std::string_view id);

}  // namespace dialogs

}  // namespace kl
