// The new-ticket dialog: type, related tool and contact in a row, the content (a paste of
// images adds them to the draft), the draft's attachment box, the error line and the submit
// and close buttons. Closing keeps the draft.

#include "account/feedback.h"
#include "account/session.h"
#include "app/shell_state.h"
#include "ui/dialogs/attachment_box.h"
#include "ui/dialogs/dialogs.h"
#include "ui/dialogs/modal.h"

namespace kl::dialogs {

namespace {

using ui::el;
using ui::Element;
namespace kit = ui::kit;

// All text fields of the draft report the same action, and the payload alone tells them apart:
// editAction("contact") carries {"field": "contact"}. The names used here must be among those
// listed at kEditFeedback.
kit::Action editAction(std::string_view field) {
    return {str(account_action::kEditFeedback), Json{{"field", field}}};
}

}  // namespace

Element newTicketDialog(const AppState& state, const ui::Texts& t) {
    constexpr std::string_view kTitleId = "new-ticket-title";
    const FeedbackState& feedback = state.feedback;
    const FeedbackDraft& draft = feedback.draft;
    const std::string locale = str(ui::localeId(t.locale()));
    // Shared by the heading's close button, the button in the bottom row and the backdrop, so each
    // way out reports the same thing.
    const kit::Action close{str(account_action::kCloseNewTicket)};
    const kit::Action closeDropdown{str(account_action::kCloseDropdown)};

    // The type list is built in full at each draw, open or closed. The option's value is the type
    // as the draft stores it, and only its label is localised.
    std::vector<kit::DropdownOption> types;
    for (std::string_view type : feedbackTicketTypes()) {
        types.push_back({str(type), str(t.group(ui::TextGroup::feedbackTypes, type))});
    }
    // A closed list shows only the chosen option: every tool is listed (and localised) only
    // while the list is open, not at each keystroke in the other fields.
    const bool toolsOpen = state.openDropdown == kFeedbackToolDropdown;
    // The entry for no tool comes first in both cases. With 40 tools in the catalogue, the open
    // list has 41 options; the closed one has 2 when the draft's tool is found and 1 when it is
    // not.
    std::vector<kit::DropdownOption> tools{{"", str(t["feedback.noTool"])}};
    if (toolsOpen) {
        // The catalogue is dereferenced here without a check, so it must be set whenever the tool
        // list is open.
        for (const ToolManifest& tool : *state.catalogue) {
            tools.push_back({tool.id, localize(tool.displayName, locale)});
        }
    } else if (const ToolManifest* chosen = findCatalogueTool(state.catalogue, draft.toolId)) {
        tools.push_back({chosen->id, localize(chosen->displayName, locale)});
    }
    // Both triggers report the same toggle action; this payload says which list is meant. Closing
    // needs no id, since only one list can be open.
    auto dropdownId = [](std::string_view id) { return Json{{"id", id}}; };

    Element grid = el("div").cls("feedback-form-grid");
    grid.add(kit::dropdown({
        .id = str(kFeedbackTypeDropdown),
        .label = str(t["feedback.typeLabel"]),
        .options = std::move(types),
        .value = draft.type,
        .open = state.openDropdown == kFeedbackTypeDropdown,
        .toggle = {str(account_action::kToggleDropdown), dropdownId(kFeedbackTypeDropdown)},
        .choose = str(account_action::kChooseFeedbackType),
        .dismiss = closeDropdown,
        .extraClass = "remote-auth-field",
    }));
    // The value is passed as the draft holds it, and the option list above was built so that a
    // known tool is present even while the list is closed. Dropping that single option would leave
    // the closed control with nothing to match the value.
    grid.add(kit::dropdown({
        .id = str(kFeedbackToolDropdown),
        .label = str(t["feedback.toolLabel"]),
        .options = std::move(tools),
        .value = draft.toolId,
        .open = toolsOpen,
        .toggle = {str(account_action::kToggleDropdown), dropdownId(kFeedbackToolDropdown)},
        .choose = str(account_action::kChooseFeedbackTool),
        .dismiss = closeDropdown,
    }));
    grid.add(kit::textField({
        .id = "new-ticket-contact",
        .label = str(t["feedback.contactLabel"]),
        .value = draft.contact,
        .placeholder = str(t["feedback.contactPlaceholder"]),
        .input = editAction("contact"),
    }));

    // The content field takes images as well as text. The paste payload names the ticket draft,
    // because the reply box uses the same action for its own draft, and the limits come from the
    // function the attachment box declares.
    Element content = kit::textField({
        .id = "new-ticket-content",
        .label = str(t["feedback.contentLabel"]),
        .value = draft.content,
        .placeholder = str(t["feedback.contentPlaceholder"]),
        .rows = 6,
        .input = editAction("content"),
        .paste = {str(account_action::kPasteAttachments), Json{{"target", kTicketTarget}}},
        .pasteLimits = attachmentFileLimits(),
        .extraClass = "remote-auth-field feedback-content-field",
    });

    // The same flag marks a reply being sent, as replyBox reads it too. Here it changes the labels
    // and icons, disables the close button in the bottom row and is passed on to the attachment
    // box.
    const bool submitting = feedback.feedbackSubmitting;
    // Whether the primary button is enabled is left to canSubmitFeedback, which also looks at the
    // settings and the account; the submitting flag picks only its label and icon. The button can
    // therefore be disabled while it still reads as ready to submit.
    Element actions =
        el("div")
            .cls("tool-action-row")
            .add(kit::button({
                .label = str(t[submitting ? "feedback.submitting" : "feedback.submit"]),
                .variant = kit::ButtonVariant::primary,
                .iconKey = submitting ? "update" : "feedback",
                .disabled = !canSubmitFeedback(state.settings, state.account, state.feedback),
                .action = {str(account_action::kSubmitFeedback)},
            }))
            .add(kit::button({
                .label = str(t["actions.close"]),
                .variant = kit::ButtonVariant::secondary,
                .iconKey = "cancel",
                .disabled = submitting,
                .action = close,
            }));

    // The order of the pushes is the order on screen. The grid, content and actions are moved in,
    // so they must not be changed after their push.
    std::vector<Element> children;
    children.push_back(feedbackDialogHeading({
        .kicker = t["feedback.kicker"],
        .titleId = kTitleId,
        .title = str(t["feedback.submitSection"]),
        .trailing = closeButton(t, close),
    }));
    children.push_back(std::move(grid));
    children.push_back(std::move(content));
    children.push_back(attachmentBox(t, kTicketTarget, draft.attachments, submitting));
    // errorText is shared with the ticket-detail dialog; the id given here is what keeps the two
    // lines distinct.
    if (std::optional<Element> error = feedbackErrorLine(feedback.errorText, "new-ticket-error")) {
        children.push_back(std::move(*error));
    }
    children.push_back(std::move(actions));
    // titleId must be the id given to the heading, otherwise aria-labelledby points at no element
    // and the dialog has no name.
    return modalFrame({
        .backdropClass = "feedback-dialog-backdrop",
        .dialogClass = "feedback-dialog",
        .titleId = str(kTitleId),
        .close = close,
        .children = std::move(children),
    });
}

}  // namespace kl::dialogs
