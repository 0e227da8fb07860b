// The ticket-detail dialog: the ticket's title, type and creation time with its status badge,
// the related tool, the conversation (staff replies labelled as such, attachments as buttons
// that open them), and either the closed panel with the close reason or the reply box.

#include "account/feedback.h"
#include "ui/dialogs/attachment_box.h"
#include "ui/dialogs/dialogs.h"
#include "ui/dialogs/modal.h"
#include "ui/kit/icons.h"

namespace kl::dialogs {

namespace {

using ui::el;
using ui::Element;
namespace kit = ui::kit;

// The attachment's id is both the element's key and part of the click payload. The size travels
// with it, so whoever handles the action has it without looking the attachment up in the ticket.
Element attachmentButton(const ui::Texts& t, const FeedbackAttachment& attachment) {
    Element button = el("button")
                         .setKey(attachment.id)
                         .setAttr("type", "button")
                         .cls("feedback-attachment-button");
    kit::bind(button, "click",
              kit::Action{str(account_action::kOpenAttachment),
                          Json{{"id", attachment.id}, {"sizeBytes", attachment.sizeBytes}}});
    // The label joins the text and the formatted size with a middle dot; the cast gives
    // attachmentSize the signed 64-bit count it is called with.
    return std::move(button)
        .add(kit::icon("download", 13, 2.1))
        .add(el("span").addText(
            str(t["feedback.viewAttachment"]) + " · " +
            ui::attachmentSize(static_cast<std::int64_t>(attachment.sizeBytes))));
}

// Draws one message of the conversation. The index serves only as a fallback key: a message
// without an id at index 2 gets the key "#2", so that several such messages still have different
// keys within the list.
Element message(const ui::Texts& t, const FeedbackMessage& m, std::size_t index) {
    // Only this author type gets the staff label; any other value, including an empty one, is
    // labelled as the user's message.
    const bool staff = m.authorType == kSiteOwnerAuthor;
    // The author type also becomes an "is-" class, passed through classToken first and left out
    // when it is empty. The time element holds the creation time twice: as received in datetime,
    // and formatted for the locale in its text.
    Element block = el("article")
                        .setKey(m.id.empty() ? "#" + std::to_string(index) : m.id)
                        .cls("feedback-message")
                        .cls("is-" + kit::classToken(m.authorType), !m.authorType.empty())
                        .add(el("div")
                                 .cls("feedback-message-head")
                                 .add(el("strong").addText(
                                     t[staff ? "feedback.adminMessage" : "feedback.userMessage"]))
                                 .add(el("time")
                                          .setAttr("datetime", m.createdAt)
                                          .addText(t.dateTime(m.createdAt))))
                        .add(el("p").cls("feedback-message-content").addText(m.content));
    // The list element is made only when there is something to put in it, so a message without
    // attachments leaves no empty block behind.
    if (!m.attachments.empty()) {
        Element list = el("div").cls("feedback-attachment-list");
        for (const FeedbackAttachment& attachment : m.attachments) {
            list.add(attachmentButton(t, attachment));
        }
        block.add(std::move(list));
    }
    return block;
}

// Takes the place of the reply box once a ticket is closed. A ticket without a reason shows "-"
// after the colon, so the line is never left out.
Element closedPanel(const ui::Texts& t, const FeedbackTicket& ticket) {
    return el("div")
        .cls("feedback-closed-panel")
        .add(el("p")
                 .cls("feedback-closed-notice")
                 .add(el("strong")
                          .add(kit::icon("danger", 14, 2.1))
                          .add(el("span").addText(t["feedback.closedNotice"]))))
        .add(el("p")
                 .cls("feedback-closed-reason")
                 .addText(str(t["feedback.closedReason"]) + ": " +
                          ticket.closedReason.value_or("-")));
}

// Takes no ticket: the draft comes from the feedback state, which holds one reply, so the box
// shows that same draft whichever ticket is drawn around it.
Element replyBox(const AppState& state, const ui::Texts& t) {
    const FeedbackState& feedback = state.feedback;
    const bool submitting = feedback.feedbackSubmitting;
    Element box = el("div").cls("feedback-reply-box");
    // Edits and pastes use the same actions as the new-ticket dialog. The field name "reply" and
    // the reply target are what direct them to this draft, so they must not be swapped for the
    // ticket's values.
    box.add(kit::textField({
        .id = "ticket-reply-content",
        .label = str(t["feedback.replyLabel"]),
        .value = feedback.reply.content,
        .placeholder = str(t["feedback.replyPlaceholder"]),
        .rows = 4,
        .input = {str(account_action::kEditFeedback), Json{{"field", "reply"}}},
        .paste = {str(account_action::kPasteAttachments), Json{{"target", kReplyTarget}}},
        .pasteLimits = attachmentFileLimits(),
        .extraClass = "remote-auth-field",
    }));
    box.add(attachmentBox(t, kReplyTarget, feedback.reply.attachments, submitting));
    // Placed between the attachments and the button; the id differs from the one used for a closed
    // ticket and from the new-ticket dialog's.
    if (std::optional<Element> error =
            feedbackErrorLine(feedback.errorText, "ticket-reply-error")) {
        box.add(std::move(*error));
    }
    // The flag chooses the label and icon, while canSendReply decides on its own whether the
    // button is enabled. Unlike canSubmitFeedback, it is given only the feedback state.
    box.add(el("div")
                .cls("tool-action-row feedback-reply-actions")
                .add(kit::button({
                    .label = str(t[submitting ? "actions.working" : "feedback.sendReply"]),
                    .variant = kit::ButtonVariant::secondary,
                    .iconKey = submitting ? "update" : "feedback",
                    .disabled = !canSendReply(feedback),
                    .action = {str(account_action::kSendReply)},
                })));
    return box;
}

}  // namespace

// Starts from the neutral look and lets known statuses override it, so an unknown status still
// gets a badge. For example, "user_replied" ends with the warning tone and the warning icon, and
// its label is looked up separately by the same status string.
Element ticketStatusBadge(const ui::Texts& t, std::string_view status) {
    kit::BadgeTone tone = kit::BadgeTone::neutral;
    std::string_view iconKey = "feedback";
    if (status == "closed" || status == "declined") {
        tone = kit::BadgeTone::danger;
        iconKey = "danger";
    } else if (status == "open" || status == "user_replied") {
        tone = kit::BadgeTone::warning;
        iconKey = "warning";
    } else if (status == "accepted") {
        tone = kit::BadgeTone::accent;
        iconKey = "check";
    }
    return kit::statusBadge(tone, t.group(ui::TextGroup::feedbackStatuses, status), iconKey,
                            "feedback-status-badge");
}

// Draws the ticket it is given, and takes only the reply draft, the submitting flag and the error
// text from the state.
Element ticketDetailDialog(const AppState& state, const FeedbackTicket& ticket,
                           const ui::Texts& t) {
    constexpr std::string_view kTitleId = "ticket-detail-title";
    const std::string locale = str(ui::localeId(t.locale()));
    const kit::Action close{str(account_action::kCloseTicketDetail)};

    // The sub-line is the localised type, a middle dot and the creation time. The status badge and
    // the close button share one group, because the heading accepts a single trailing element.
    Element heading = feedbackDialogHeading({
        .kicker = t["feedback.detailSection"],
        .titleId = kTitleId,
        .title = feedbackTicketTitle(ticket, locale),
        .subline = str(t.group(ui::TextGroup::feedbackTypes, ticket.type)) + " · " +
                   t.format("feedback.createdAt", {{"dateTime", t.dateTime(ticket.createdAt)}}),
        .trailing = el("div")
                        .cls("feedback-dialog-status")
                        .add(ticketStatusBadge(t, ticket.status))
                        .add(closeButton(t, close)),
    });

    // The row is added even when the ticket has no tool; it is then empty. The tag shows the
    // tool's id as stored, not the localised name the new-ticket dialog lists.
    Element meta = el("div").cls("feedback-dialog-meta");
    if (ticket.toolId) {
        meta.add(el("span").cls("feedback-tool-tag").addText(*ticket.toolId));
    }

    // The scrolling group is named by the dialog's own title, so a screen reader has something to
    // announce when focus lands on it.
    Element messages = el("div")
                           .cls("feedback-message-list")
                           // It scrolls on its own: keyboard users reach it to scroll it.
                           .setAttr("tabindex", "0")
                           .setAttr("role", "group")
                           .setAttr("aria-labelledby", str(kTitleId));
    // Counted by index because message() needs the position for its fallback key. Messages appear
    // in the order the ticket holds them; nothing is sorted here.
    for (std::size_t i = 0; i < ticket.messages.size(); ++i) {
        messages.add(message(t, ticket.messages[i], i));
    }

    std::vector<Element> children;
    children.push_back(std::move(heading));
    children.push_back(std::move(meta));
    children.push_back(std::move(messages));
    // Only this status removes the reply box; any other keeps it, whatever tone its badge has.
    // Each branch adds the error line itself, so the text appears once in the dialog, under an id
    // that depends on the branch.
    if (ticket.status == kTicketStatusClosed) {
        children.push_back(closedPanel(t, ticket));
        // Without a reply box the dialog still shows why an attachment did not open.
        if (std::optional<Element> error =
                feedbackErrorLine(state.feedback.errorText, "ticket-detail-error")) {
            children.push_back(std::move(*error));
        }
    } else {
        children.push_back(replyBox(state, t));
    }
    // Shares the feedback dialog's backdrop and base class with the new-ticket dialog and adds a
    // class of its own for the width.
    return modalFrame({
        .backdropClass = "feedback-dialog-backdrop",
        .dialogClass = "feedback-dialog feedback-dialog-wide",
        .titleId = str(kTitleId),
        .close = close,
        .children = std::move(children),
    });
}

}  // namespace kl::dialogs
