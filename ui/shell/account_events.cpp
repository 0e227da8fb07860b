/*
 * Translates actions reported by the page into calls on the account wiring and updates of the
 * application state. handleAccountEvent() compares the action with the known ones, reads what it
 * needs from `message` and `args`, and checks it against the current state before acting. Typed
 * text and check marks come in `message`, while `args` tells which field, ticket or attachment is
 * meant. Feedback edits are passed as functions from the old feedback state to the new one, and
 * attachments are first decoded by attachmentFilesOf().
 */
#include "ui/shell/account_events.h"

#include <algorithm>

#include "account/feedback.h"
#include "account/session.h"
#include "app/shell_state.h"
#include "base/encoding.h"
#include "ui/dialogs/dialogs.h"

namespace kl {

namespace {

namespace act = account_action;

// A missing or unknown target gives nullopt, and the callers then drop the action instead of
// guessing where the files belong.
std::optional<AttachmentTarget> targetOf(const Json& args) {
    std::optional<std::string> target = jsonString(args, "target");
    if (target == kTicketTarget) {
        return AttachmentTarget::NewTicket;
    }
    if (target == kReplyTarget) {
        return AttachmentTarget::Reply;
    }
    return std::nullopt;
}

bool signedIn(const AppState& state) {
    return isSignedIn(state.settings, state.account);
}

// An empty id closes whichever dropdown is open. Only one id is stored, so opening one dropdown
// closes another. If the id is already the current one, the state is handed back unaltered.
void setOpenDropdown(HubApp& app, std::string id) {
    app.store().update([id = std::move(id)](const AppState& state) {
        if (state.openDropdown == id) {
            return state;
        }
        AppState next = state;
        next.openDropdown = id;
        return next;
    });
}

void updateFeedback(HubApp& app, std::function<FeedbackState(const FeedbackState&)> change) {
    app.account().updateFeedback(std::move(change));
}

// A dialog closes together with any of its dropdowns.
void closeFeedbackDialog(HubApp& app, FeedbackState (*close)(const FeedbackState&)) {
    // The open dropdown is stored in AppState, outside the feedback state that `close` works on,
    // so closing the dialog alone would leave it set.
    setOpenDropdown(app, {});
    updateFeedback(app, close);
}

void editDraft(HubApp& app, FeedbackDraftField field, std::string value) {
    // The closure owns its copy of the value and does not depend on the caller's string.
    updateFeedback(app, [field, value = std::move(value)](const FeedbackState& state) {
        return editFeedbackDraft(state, field, value);
    });
}

// Checks a value that came from the page, so that only a listed type reaches the draft.
bool isTicketType(std::string_view type) {
    const std::vector<std::string_view>& types = feedbackTicketTypes();
    return std::find(types.begin(), types.end(), type) != types.end();
}

}  // namespace

// Builds one attachment per object in "files" and skips entries that are not objects. A missing or
// malformed list gives an empty result. `chosen` tells files picked by name from pasted ones.
std::vector<AttachmentFile> attachmentFilesOf(const Json& message, bool chosen) {
    std::vector<AttachmentFile> files;
    const Json* list = jsonMember(message, "files");
    if (list == nullptr || !list->is_array()) {
        return files;
    }
    for (const Json& item : *list) {
        if (!item.is_object()) {
            continue;
        }
        std::string name = jsonString(item, "name").value_or("");
        std::string type = essentialMediaType(jsonString(item, "type").value_or(""));
        if (chosen) {
            // For chosen files a type known from the file name overrides the reported one. If the
            // name tells nothing, the reported type stays. Pasted files always keep the reported
            // type.
            if (std::string byName = mediaTypeForFileName(name); !byName.empty()) {
                type = std::move(byName);
            }
        }
        // Stays empty both when the entry has no data and when the data does not decode. Such a
        // file is not dropped but listed as unread, with its reported size.
        std::optional<std::string> bytes;
        if (std::optional<std::string> data = jsonString(item, "data")) {
            bytes = forgivingBase64Decode(*data);
        }
        if (bytes) {
            files.push_back(
                makeAttachmentFile(std::move(name), std::move(type), std::move(*bytes)));
            // The name and type have been moved from by now, so this entry must not reach the code
            // below.
            continue;
        }
        double size = jsonNumber(item, "size").value_or(0);
        // A missing, zero or negative size becomes 0, because casting a negative double to an
        // unsigned integer is undefined. A fraction is cut off: 1536.7 becomes 1536.
        files.push_back(makeUnreadAttachmentFile(std::move(name), std::move(type),
                                                 size > 0 ? static_cast<std::uint64_t>(size) : 0));
    }
    return files;
}

// The result tells whether the action is one of those handled here, not whether it had an effect.
// A known action that is refused, say for a missing argument, still returns true, so the caller
// need not look for another handler.
bool handleAccountEvent(HubApp& app, std::string_view action, const Json& message,
                        const Json& args) {
    AccountWiring& account = app.account();
    const AppState& state = app.state();
    // A message without a text value reads as empty, so an edit action then clears its field.
    const std::string value = jsonString(message, "value").value_or("");

    // --- sign-in and sign-out
    if (action == act::kOpenSignIn) {
        if (!signedIn(state)) {
            account.openSignInDialog();
        }
    } else if (action == act::kCloseSignIn) {
        account.closeSignInDialog();
    } else if (action == act::kEditSignInEmail) {
        account.editSignInEmail(value);
    } else if (action == act::kEditSignInPassword) {
        account.editSignInPassword(value);
    } else if (action == act::kSignIn) {
        account.submitSignIn(SignInMode::Login);
    } else if (action == act::kRegister) {
        account.submitSignIn(SignInMode::Register);
    } else if (action == act::kSetRememberPassword) {
        // Without a boolean "checked" the setting stays as it is; a missing value is not taken as
        // false.
        if (std::optional<bool> checked = jsonBool(message, "checked")) {
            account.setRememberPassword(*checked);
        }
    } else if (action == act::kSetAutoLogin) {
        if (std::optional<bool> checked = jsonBool(message, "checked")) {
            account.setAutoLogin(*checked);
        }
    } else if (action == act::kOpenSignOut) {
        if (signedIn(state)) {
            account.askToSignOut();
        }
    } else if (action == act::kCancelSignOut) {
        account.cancelSignOut();
    } else if (action == act::kConfirmSignOut) {
        // Signing out needs the open confirmation, so a confirm action arriving without it does
        // nothing.
        if (state.signOutConfirmOpen) {
            account.signOut();
        }
    }
    // --- the feedback view and its dialogs
    else if (action == act::kRefreshFeedback) {
        // Tickets are not reloaded while a submission is under way.
        if (!state.feedback.feedbackSubmitting) {
            account.loadFeedbackTickets();
        }
    } else if (action == act::kOpenNewTicket) {
        updateFeedback(app, openNewTicketDialog);
    } else if (action == act::kCloseNewTicket) {
        closeFeedbackDialog(app, closeNewTicketDialog);
    } else if (action == act::kChooseTicket) {
        if (std::optional<std::string> id = jsonString(args, "ticketId")) {
            updateFeedback(app, [id = *id](const FeedbackState& feedback) {
                return chooseFeedbackTicket(feedback, id);
            });
        }
    } else if (action == act::kCloseTicketDetail) {
        closeFeedbackDialog(app, closeTicketDetailDialog);
    } else if (action == act::kEditFeedback) {
        std::optional<std::string> field = jsonString(args, "field");
        // Only these three fields can be edited as text; another name is ignored. The ticket type
        // and the tool have actions of their own below, which check the value first.
        if (field == "contact") {
            editDraft(app, FeedbackDraftField::Contact, value);
        } else if (field == "content") {
            editDraft(app, FeedbackDraftField::Content, value);
        } else if (field == "reply") {
            editDraft(app, FeedbackDraftField::ReplyContent, value);
        }
    } else if (action == act::kToggleDropdown) {
        std::string id = jsonString(args, "id").value_or("");
        // Choosing the dropdown that is already open passes an empty id and closes it, while
        // another id replaces the open one.
        setOpenDropdown(app, state.openDropdown == id ? std::string() : id);
    } else if (action == act::kCloseDropdown) {
        setOpenDropdown(app, {});
    } else if (action == act::kChooseFeedbackType) {
        std::string type = jsonString(args, "value").value_or("");
        // The dropdown closes even when the chosen value is then refused, in which case the draft
        // keeps its former type.
        setOpenDropdown(app, {});
        if (isTicketType(type)) {
            editDraft(app, FeedbackDraftField::Type, type);
        }
    } else if (action == act::kChooseFeedbackTool) {
        std::string toolId = jsonString(args, "value").value_or("");
        setOpenDropdown(app, {});
        // An empty id skips the catalogue lookup, so the choice of a tool can be taken back. Any
        // other id must be in the current catalogue.
        if (toolId.empty() || findCatalogueTool(state.catalogue, toolId) != nullptr) {
            editDraft(app, FeedbackDraftField::ToolId, toolId);
        }
    } else if (action == act::kSubmitFeedback) {
        account.submitFeedbackTicket();
    } else if (action == act::kSendReply) {
        account.sendFeedbackReply();
    } else if (action == act::kAddAttachments) {
        // The picker is disabled while a message is being sent: its images would miss it.
        std::optional<AttachmentTarget> target = targetOf(args);
        if (target && !state.feedback.feedbackSubmitting) {
            account.addAttachments(attachmentFilesOf(message, true), *target);
        }
    } else if (action == act::kPasteAttachments) {
        std::optional<AttachmentTarget> target = targetOf(args);
        if (target && !state.feedback.feedbackSubmitting) {
            std::vector<PastedItem> items;
            // The temporary list lives until the loop ends, so its files can be moved out instead
            // of copied with their bytes.
            for (AttachmentFile& file : attachmentFilesOf(message, false)) {
                items.push_back(PastedItem{true, std::move(file)});
            }
            account.pasteAttachments(std::move(items), *target);
        }
    } else if (action == act::kRemoveAttachment) {
        std::optional<AttachmentTarget> target = targetOf(args);
        std::optional<std::string> localId = jsonString(args, "localId");
        // Both the target and the local id are required, since removal has to know which message
        // the attachment belongs to.
        if (target && localId) {
            account.removeAttachment(*localId, *target);
        }
    } else if (action == act::kOpenAttachment) {
        if (std::optional<std::string> id = jsonString(args, "id")) {
            // The id is required, but a missing size is passed on as 0.
            account.openFeedbackAttachment(
                FeedbackAttachment{*id, jsonNumber(args, "sizeBytes").value_or(0)});
        }
    } else {
        // Reached only when no branch knew the action, which leaves it to the caller.
        return false;
    }
    return true;
}

}  // namespace kl
