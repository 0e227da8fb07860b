/*
 * Turns the service's JSON into ticket values and builds the shared, immutable lists and files
 * that the state holds. Reading runs from the outside in: the list reader hands each element to
 * the ticket reader, which hands messages on to the message reader, and that one hands attachments
 * to the attachment reader. A reader answers nullopt for what it can't use and its caller skips
 * that element, so one bad entry costs only itself. Nothing here keeps state except the one empty
 * list that is shared.
 */
#include "account/account_state.h"

namespace kl {

namespace {

std::string textOr(const Json& value, std::string_view key) {
    return jsonString(value, key).value_or("");
}

// Folds "" into absent, so callers test one condition: an `id` of "" drops the ticket or
// attachment, and a `toolId` of "" means no tool.
std::optional<std::string> nonEmptyText(const Json& value, std::string_view key) {
    std::optional<std::string> text = jsonString(value, key);
    if (text && text->empty()) {
        return std::nullopt;
    }
    return text;
}

std::optional<FeedbackAttachment> attachmentFromJson(const Json& value) {
    std::optional<std::string> id = nonEmptyText(value, "id");
    if (!id) {
        return std::nullopt;
    }
    return FeedbackAttachment{*id, jsonNumber(value, "sizeBytes").value_or(0)};
}

std::optional<FeedbackMessage> messageFromJson(const Json& value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    FeedbackMessage message;
    // Unlike a ticket or an attachment, a message without an id is kept, with "" in its place, so
    // its text still shows.
    message.id = textOr(value, "id");
    message.authorType = textOr(value, "authorType");
    message.content = textOr(value, "content");
    message.createdAt = textOr(value, "createdAt");
    const Json* attachments = jsonMember(value, "attachments");
    if (jsonIsArray(attachments)) {
        for (const Json& element : *attachments) {
            if (std::optional<FeedbackAttachment> attachment = attachmentFromJson(element)) {
                message.attachments.push_back(std::move(*attachment));
            }
        }
    }
    return message;
}

}  // namespace

std::optional<FeedbackTicket> feedbackTicketFromJson(const Json& value) {
    std::optional<std::string> id = nonEmptyText(value, "id");
    if (!id) {
        return std::nullopt;
    }
    FeedbackTicket ticket;
    ticket.id = std::move(*id);
    ticket.type = textOr(value, "type");
    ticket.status = textOr(value, "status");
    ticket.createdAt = textOr(value, "createdAt");
    ticket.updatedAt = textOr(value, "updatedAt");
    ticket.toolId = nonEmptyText(value, "toolId");
    ticket.closedReason = nonEmptyText(value, "closedReason");
    const Json* messages = jsonMember(value, "messages");
    if (jsonIsArray(messages)) {
        for (const Json& element : *messages) {
            if (std::optional<FeedbackMessage> message = messageFromJson(element)) {
                ticket.messages.push_back(std::move(*message));
            }
        }
    }
    return ticket;
}

std::optional<std::vector<FeedbackTicket>> feedbackTicketsFromJson(const Json& value) {
    if (!value.is_array()) {
        return std::nullopt;
    }
    std::vector<FeedbackTicket> tickets;
    tickets.reserve(value.size());
    for (const Json& element : value) {
        if (std::optional<FeedbackTicket> ticket = feedbackTicketFromJson(element)) {
            tickets.push_back(std::move(*ticket));
        }
    }
    return tickets;
}

FeedbackTicketList emptyFeedbackTicketList() {
    // FeedbackState's default comparison compares this pointer, not the tickets behind it. Two
    // fresh states are equal only because both get this same list.
    static const FeedbackTicketList empty = std::make_shared<const std::vector<FeedbackTicket>>();
    return empty;
}

FeedbackTicketList makeFeedbackTicketList(std::vector<FeedbackTicket> tickets) {
    return std::make_shared<const std::vector<FeedbackTicket>>(std::move(tickets));
}

AttachmentFile makeAttachmentFile(std::string name, std::string mediaType, std::string bytes) {
    // With no unread size set, size() counts the bytes themselves.
    return AttachmentFile{std::move(name), std::move(mediaType),
                          std::make_shared<const std::string>(std::move(bytes)), std::nullopt};
}

AttachmentFile makeUnreadAttachmentFile(std::string name, std::string mediaType,
                                        std::uint64_t size) {
    // The bytes are an empty string, not a null pointer, which keeps the member's rule; size()
    // then answers with the given size instead of 0.
    return AttachmentFile{std::move(name), std::move(mediaType),
                          std::make_shared<const std::string>(), size};
}

}  // namespace kl
