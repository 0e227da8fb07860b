// The feedback view. Signed out: the page heading and a section that offers to sign in.
// Signed in: the list section (the number of tickets, new ticket and refresh, the error and
// notice lines, one row per ticket or the empty state) and, while open, the new-ticket and
// ticket-detail dialogs, which belong to this form of the view only. The shell draws the
// dialogs above the whole window (feedbackDialogs), outside the workspace that scrolls.

#include "account/feedback.h"

#include "account/session.h"
#include "ui/dialogs/dialogs.h"
#include "ui/kit/icons.h"
#include "ui/views/view_parts.h"

namespace kl {

namespace {

using ui::el;
using ui::Element;
using views::str;
namespace kit = ui::kit;

// Takes only the texts and not the state, so nothing about tickets can show in this form of the
// view.
Element signedOutSection(const ui::Texts& t) {
    return views::contentSection({
        .extraClass = "feedback-signin-section",
        .headingId = "feedback-signin-heading",
        .heading = str(t["feedback.signInTitle"]),
        .description = str(t["feedback.signInDescription"]),
        .companion = kit::button({
            .label = str(t["feedback.signInAction"]),
            .variant = kit::ButtonVariant::primary,
            .iconKey = "account",
            .action = {str(account_action::kOpenSignIn)},
        }),
    });
}

// The whole row is one button, keyed by the ticket's id, so a click anywhere on it chooses the
// ticket.
Element ticketRow(const ui::Texts& t, const FeedbackTicket& ticket, std::string_view locale) {
    Element row =
        el("button").setKey(ticket.id).setAttr("type", "button").cls("feedback-ticket-row");
    // The action carries the ticket's id and not a pointer or a position, so it still names the
    // same ticket if the list is replaced between drawing and click.
    kit::bind(row, "click",
              kit::Action{str(account_action::kChooseTicket), Json{{"ticketId", ticket.id}}});
    // A type without a row in the catalogue, or a timestamp that cannot be parsed, leaves its part
    // of the line empty; the row is drawn all the same.
    std::string meta = str(t.group(ui::TextGroup::feedbackTypes, ticket.type)) + " · " +
                       t.format("feedback.updatedAt", {{"dateTime", t.dateTime(ticket.updatedAt)}});
    // row is a named local, so the move lets the chain treat it as a temporary; it must not be
    // used after this.
    return std::move(row)
        .add(el("span")
                 .cls("feedback-ticket-copy")
                 .add(kit::icon("feedback", 15, 2.1, "feedback-ticket-icon"))
                 .add(el("span")
                          .cls("feedback-ticket-lines")
                          .add(el("strong")
                                   .cls("feedback-ticket-title")
                                   .addText(feedbackTicketTitle(ticket, locale)))
                          .add(el("span").cls("feedback-ticket-subline").addText(meta))))
        .add(el("span")
                 .cls("feedback-ticket-meta")
                 .add(dialogs::ticketStatusBadge(t, ticket.status)));
}

Element listSection(const AppState& state, const ui::Texts& t) {
    const FeedbackState& feedback = state.feedback;
    // Taken from the texts in use and not from the settings, so ticket titles are asked for in the
    // same locale as the labels around them. The string is kept here because ticketRow receives it
    // as a view.
    const std::string locale = str(ui::localeId(t.locale()));
    // Only refresh is disabled while a submission is running; the button that opens a new ticket
    // stays enabled.
    Element actions = el("div")
                          .cls("feedback-list-actions")
                          .add(kit::button({
                              .label = str(t["feedback.submitSection"]),
                              .variant = kit::ButtonVariant::primary,
                              .iconKey = "feedback",
                              .action = {str(account_action::kOpenNewTicket)},
                          }))
                          .add(kit::button({
                              .label = str(t["feedback.refresh"]),
                              .variant = kit::ButtonVariant::secondary,
                              .iconKey = "refresh",
                              .disabled = feedback.feedbackSubmitting,
                              .action = {str(account_action::kRefreshFeedback)},
                          }));

    std::vector<Element> body;
    // The body is filled from top to bottom: error, notice, then list or empty state. Error and
    // notice are tested separately, so both can show at once, and neither hides the tickets.
    if (std::optional<Element> error =
            dialogs::feedbackErrorLine(feedback.errorText, "feedback-view-error")) {
        body.push_back(std::move(*error));
    }
    if (!feedback.noticeText.empty()) {
        body.push_back(el("p")
                           .cls("feedback-notice")
                           .setAttr("role", "status")
                           .add(kit::icon("check", 14, 2.1))
                           .add(el("span").addText(feedback.noticeText)));
    }
    // tickets is dereferenced without a test here and below, so it has to point at a list, if only
    // an empty one, whenever a signed-in user opens this view.
    if (feedback.tickets->empty()) {
        body.push_back(kit::emptyState({
            .title = str(t["feedback.emptyTitle"]),
            .description = str(t["feedback.emptyDescription"]),
        }));
    } else {
        Element list = el("div").cls("feedback-ticket-list");
        for (const FeedbackTicket& ticket : *feedback.tickets) {
            list.add(ticketRow(t, ticket, locale));
        }
        body.push_back(std::move(list));
    }
    // The description gives the ticket count with grouped thousands, such as 1,234, and is also
    // shown for 0, above the empty state.
    return views::contentSection({
        .extraClass = "feedback-list-section",
        .headingId = "feedback-list-heading",
        .heading = str(t["feedback.listSection"]),
        .description =
            t.format("feedback.messageCount",
                     {{"count", t.number(static_cast<std::int64_t>(feedback.tickets->size()))}}),
        .companion = std::move(actions),
        .body = std::move(body),
    });
}

}  // namespace

// The heading is common to both forms. The choice below uses the same isSignedIn test as
// feedbackDialogs, so for one state the dialogs never accompany the signed-out section.
ui::Element feedbackView(const AppState& state, const ui::Texts& t) {
    std::vector<Element> blocks;
    blocks.push_back(
        views::pageHeading(t["feedback.kicker"], t["feedback.title"], t["feedback.description"]));
    blocks.push_back(isSignedIn(state.settings, state.account) ? listSection(state, t)
                                                               : signedOutSection(t));
    return views::pageStack("feedback-view", std::move(blocks));
}

// Returns the dialogs in a fixed order, new ticket first and then the detail; with both flags set,
// both are returned.
std::vector<ui::Element> feedbackDialogs(const AppState& state, const ui::Texts& t) {
    std::vector<Element> out;
    // This only withholds the dialogs: the open flags in state.feedback are left as they are, so a
    // flag still set when the route and the sign-in match again shows its dialog again.
    if (state.route.name != RouteName::feedback || !isSignedIn(state.settings, state.account)) {
        return out;
    }
    if (state.feedback.newTicketDialogOpen) {
        out.push_back(dialogs::newTicketDialog(state, t));
    }
    if (state.feedback.detailDialogOpen) {
        // The open flag alone is not enough. When no ticket is found for the selection the pointer
        // is null and the detail dialog is left out, since it needs a ticket to refer to.
        if (const FeedbackTicket* ticket = selectedFeedbackTicket(state.feedback)) {
            out.push_back(dialogs::ticketDetailDialog(state, *ticket, t));
        }
    }
    return out;
}

}  // namespace kl
