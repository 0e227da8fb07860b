/*
 * Carries the feedback feature from the user's input to the service and back into the state. Most
 * functions are pure: they take a state or slice and return a changed copy. The few that start
 * requests first apply an update that clears old messages, then send what they read from the
 * `current` snapshot, and in the reply's callback apply a second update to whatever the state is
 * by then. Creating and replying share one submitting flag, set before the request and cleared by
 * the function that applies the answer. Errors of every kind end up as one localized text in the
 * feedback state.
 */
#include "account/feedback.h"

#include <algorithm>
#include <array>
#include <utility>

#include "account/attachment_files.h"
#include "account/session.h"
#include "account/text.h"
#include "base/encoding.h"

namespace kl {

namespace {

constexpr std::string_view kFeedbackAttachmentsPath = "/api/client/feedback-attachments/";

struct TypeText {
    std::string_view type;
    std::string_view zh;
    std::string_view en;
};

// feedbackTicketTypes lists the types in this order. The array's size is spelled out, so a new
// entry needs a new count as well.
constexpr std::array<TypeText, 5> kTypeTexts{{
    {"usage_issue", "使用问题", "Usage issue"},
    {"feature_suggestion", "功能建议", "Feature suggestion"},
    {"tool_request", "新增工具建议", "Tool request"},
    {"account_issue", "账号/会员问题", "Account or membership issue"},
    {"other", "其他", "Other"},
}};

char asciiLower(char c) {
    // Only A to Z change; the bytes of UTF-8 characters pass through untouched, whatever the
    // process locale.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), asciiLower);
    return out;
}

// The reference points into the state passed in, so callers pass their own copy and may then edit
// the list in place.
std::vector<PendingAttachment>& listOf(FeedbackState& state, AttachmentTarget target) {
    return target == AttachmentTarget::NewTicket ? state.draft.attachments
                                                 : state.reply.attachments;
}

FormPart filePart(const PendingAttachment& attachment) {
    // Dereferences the bytes without a check. That holds because addAttachments puts an empty
    // string in place of a null pointer before an attachment enters a draft.
    return FormPart{"attachments", *attachment.file.bytes, attachment.file.name,
                    attachment.file.mediaType};
}

bool contentLongEnough(std::string_view content) {
    // Counts after trimming, as the forms trim too, so the text measured is the text sent and
    // spaces alone never reach the minimum. The unit is UTF-16, in which many emoji count as two.
    return utf16Length(trimText(content)) >= kMinFeedbackContentLength;
}

std::string localText(const LocalizedText& text, const AccountSlice& slice) {
    return localize(text, slice.settings.locale);
}

}  // namespace

bool isAcceptedImageType(std::string_view mediaType) {
    return mediaType == "image/png" || mediaType == "image/jpeg" || mediaType == "image/webp" ||
           mediaType == "image/gif";
}

std::string mediaTypeForFileName(std::string_view fileName) {
    // Only the part after the last dot counts, in either case: "a.b.PNG" gives image/png, while
    // "png" and "photo." give "".
    std::size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos) {
        return "";
    }
    std::string extension = lowerAscii(fileName.substr(dot + 1));
    if (extension == "png") {
        return "image/png";
    }
    if (extension == "jpg" || extension == "jpeg") {
        return "image/jpeg";
    }
    if (extension == "webp") {
        return "image/webp";
    }
    if (extension == "gif") {
        return "image/gif";
    }
    // BMP is named here though isAcceptedImageType refuses it, so such a file carries its true
    // type when addAttachments turns it down as unsupported.
    if (extension == "bmp") {
        return "image/bmp";
    }
    return "";
}

std::string essentialMediaType(std::string_view contentType) {
    std::size_t semicolon = contentType.find(';');
    // Cuts off parameters: "Image/PNG; q=1" becomes "image/png". Without a semicolon the position
    // is npos and the whole text is taken.
    return lowerAscii(trimText(contentType.substr(0, semicolon)));
}

// ---------------------------------------------------------------------------------------
// Texts

const std::vector<std::string_view>& feedbackTicketTypes() {
    // Built once on first use. The views point at string literals in the table, so they stay valid
    // for the whole run.
    static const std::vector<std::string_view> types = [] {
        std::vector<std::string_view> out;
        for (const TypeText& entry : kTypeTexts) {
            out.push_back(entry.type);
        }
        return out;
    }();
    return types;
}

std::string feedbackTypeText(std::string_view type, std::string_view locale) {
    for (const TypeText& entry : kTypeTexts) {
        if (entry.type == type) {
            // Every locale other than kLocaleEnUS gets the Chinese text. A type missing from the
            // table falls through to "".
            return std::string(locale == kLocaleEnUS ? entry.en : entry.zh);
        }
    }
    return "";
}

LocalizedText feedbackLoadFailedText() {
    return LocalizedText::of("反馈工单加载失败。", "Failed to load feedback tickets.");
}
LocalizedText feedbackSendFailedText() {
    return signInFallbackText();
}
LocalizedText attachmentOpenFailedText() {
    return LocalizedText::of("图片附件打开失败。", "Failed to open the image attachment.");
}
LocalizedText feedbackSubmittedText() {
    return LocalizedText::of("反馈已提交。", "Feedback submitted.");
}
LocalizedText feedbackReplySentText() {
    return LocalizedText::of("补充已发送。", "Update sent.");
}
LocalizedText tooManyAttachmentsText() {
    // The limit is written out in both texts, not taken from kMaxAttachmentsPerMessage, so whoever
    // changes the constant must change them too.
    return LocalizedText::of("每次最多添加 3 张图片。", "You can add up to 3 images per message.");
}
LocalizedText unsupportedAttachmentText() {
    return LocalizedText::of("只支持 PNG、JPG、WebP 或 GIF 图片。",
                             "Only PNG, JPG, WebP, or GIF images are supported.");
}
LocalizedText attachmentTooLargeText() {
    // The size is written out here as well and must be kept in step with kMaxAttachmentBytes.
    return LocalizedText::of("单张图片不能超过 5MB。", "Each image must be under 5MB.");
}

std::string feedbackTicketTitle(const FeedbackTicket& ticket, std::string_view locale) {
    // The title comes from the first message, with its white space collapsed so that line breaks
    // don't reach the list. If that leaves nothing, the type's text stands in, which is "" for an
    // unknown type.
    std::string text = ticket.messages.empty()
                           ? std::string()
                           : collapseWhiteSpace(ticket.messages.front().content);
    if (text.empty()) {
        return feedbackTypeText(ticket.type, locale);
    }
    constexpr std::size_t kTitleUnits = 42;
    // A text of exactly 42 units stays whole; one of 50 is cut to 42 and gets three dots, 45 in
    // all.
    if (utf16Length(text) > kTitleUnits) {
        return utf16Prefix(text, kTitleUnits) + "...";
    }
    return text;
}

// ---------------------------------------------------------------------------------------
// Selection and enabling

const FeedbackTicket* selectedFeedbackTicket(const FeedbackState& state) {
    // The pointer returned below points into the shared list, so it is good only as long as some
    // state still holds that list. Null means that nothing is selected or that the selected id is
    // no longer listed.
    if (state.selectedTicketId.empty()) {
        return nullptr;
    }
    for (const FeedbackTicket& ticket : *state.tickets) {
        if (ticket.id == state.selectedTicketId) {
            return &ticket;
        }
    }
    return nullptr;
}

bool canSubmitFeedback(const HubSettings& settings, const AccountState& account,
                       const FeedbackState& feedback) {
    // The submitting flag is shared with replies, so while either kind of request is in flight
    // neither can be started.
    return isSignedIn(settings, account) && contentLongEnough(feedback.draft.content) &&
           feedback.draft.attachments.size() <= kMaxAttachmentsPerMessage &&
           !feedback.feedbackSubmitting;
}

bool canSubmitFeedback(const AccountSlice& slice) {
    return canSubmitFeedback(slice.settings, slice.account, slice.feedback);
}

bool canSendReply(const FeedbackState& state) {
    const FeedbackTicket* ticket = selectedFeedbackTicket(state);
    // A selected id that the list doesn't hold gives a null ticket and so blocks the reply, as
    // does a closed ticket.
    return ticket != nullptr && ticket->status != kTicketStatusClosed &&
           contentLongEnough(state.reply.content) &&
           state.reply.attachments.size() <= kMaxAttachmentsPerMessage && !state.feedbackSubmitting;
}

// ---------------------------------------------------------------------------------------
// Loading

AccountSlice applyFeedbackList(const AccountSlice& slice, const AccountResult<Json>& outcome) {
    AccountSlice next = slice;
    FeedbackState& feedback = next.feedback;
    std::optional<std::vector<FeedbackTicket>> tickets;
    if (outcome) {
        tickets = feedbackTicketsFromJson(*outcome);
    }
    if (!tickets) {
        // Two failures meet here: the request failed, or it succeeded with something that is not
        // an array. Either way only the error text changes, and the tickets and selection from
        // before stay in view.
        AccountFailure failure = outcome
                                     ? AccountFailure(std::string("the ticket list is not a list"))
                                     : outcome.error();
        feedback.errorText =
            accountErrorText(failure, next.settings.locale, feedbackLoadFailedText());
        return next;
    }
    bool stillListed = std::any_of(tickets->begin(), tickets->end(), [&](const FeedbackTicket& t) {
        return !feedback.selectedTicketId.empty() && t.id == feedback.selectedTicketId;
    });
    // Keeps the user's selection across a reload if it can: with t2 selected, a list of t1 and t2
    // keeps t2, a list of t1 and t3 moves to t1, and an empty list selects nothing. This has to
    // come before the list is moved from below.
    if (!stillListed) {
        feedback.selectedTicketId = tickets->empty() ? std::string() : tickets->front().id;
    }
    feedback.tickets = makeFeedbackTicketList(std::move(*tickets));
    return next;
}

void loadFeedbackTickets(const AccountPorts& ports, const AccountSlice& current,
                         ApplyAccountUpdate apply) {
    // Signed out, no request is made and what was loaded before is wiped. The drafts are not
    // touched.
    if (!isSignedIn(current)) {
        apply([](const AccountSlice& slice) {
            if (slice.feedback.tickets->empty() && slice.feedback.selectedTicketId.empty() &&
                slice.feedback.errorText.empty() && slice.feedback.noticeText.empty()) {
                // With nothing to clear, the slice goes back as it is, so it still compares equal
                // to the old one.
                return slice;
            }
            AccountSlice next = slice;
            next.feedback.tickets = emptyFeedbackTicketList();
            next.feedback.selectedTicketId.clear();
            next.feedback.errorText.clear();
            next.feedback.noticeText.clear();
            return next;
        });
        return;
    }
    apply([](const AccountSlice& slice) {
        if (slice.feedback.errorText.empty()) {
            return slice;
        }
        AccountSlice next = slice;
        next.feedback.errorText.clear();
        return next;
    });
    std::string path =
        std::string(kFeedbackTicketsPath) + "?take=" + std::to_string(kFeedbackListTake);
    // Kept as a mark of who asked; the callback compares it with the token in the state when the
    // answer arrives.
    std::string token = current.settings.remoteAuthorizationAccessToken;
    accountJsonRequest(AccountTransport{ports.loop, ports.http}, current.settings, std::move(path),
                       HttpMethod::Get, std::nullopt, true,
                       [apply = std::move(apply), token](AccountResult<Json> outcome) {
                           // The comparison sits inside the updater because that sees the state
                           // current at that moment, whereas `current` is the snapshot from when
                           // the request began.
                           apply([outcome = std::move(outcome), token](const AccountSlice& slice) {
                               // A list asked for under another sign-in (the user signed out,
                               // or in as someone else, meanwhile) is not theirs to see.
                               if (slice.settings.remoteAuthorizationAccessToken != token) {
                                   return slice;
                               }
                               return applyFeedbackList(slice, outcome);
                           });
                       });
}

// ---------------------------------------------------------------------------------------
// Creating and replying

std::string feedbackClientContext(std::string_view deviceId, std::string_view locale) {
    return toJsonText(Json{{"deviceId", deviceId},
                           {"hubVersion", kHubVersion},
                           {"locale", locale},
                           {"platform", kClientPlatform}});
}

// Optional fields are left out when empty, not sent as "". A draft with content " hello ", contact
// " ", no tool and no images gives three parts: content "hello", type and clientContext.
FormBody feedbackTicketForm(const FeedbackDraft& draft, std::string_view deviceId,
                            std::string_view locale) {
    FormBody form;
    form.push_back(FormPart{"content", trimText(draft.content), std::nullopt, ""});
    form.push_back(FormPart{"type", draft.type, std::nullopt, ""});
    std::string contact = trimText(draft.contact);
    if (!contact.empty()) {
        form.push_back(FormPart{"contact", std::move(contact), std::nullopt, ""});
    }
    if (!draft.toolId.empty()) {
        form.push_back(FormPart{"toolId", draft.toolId, std::nullopt, ""});
    }
    form.push_back(
        FormPart{"clientContext", feedbackClientContext(deviceId, locale), std::nullopt, ""});
    // Each image becomes a part of its own under the same name, "attachments", in draft order.
    for (const PendingAttachment& attachment : draft.attachments) {
        form.push_back(filePart(attachment));
    }
    return form;
}

FormBody feedbackReplyForm(const FeedbackReplyDraft& reply) {
    FormBody form;
    form.push_back(FormPart{"content", trimText(reply.content), std::nullopt, ""});
    for (const PendingAttachment& attachment : reply.attachments) {
        form.push_back(filePart(attachment));
    }
    return form;
}

// Used as the updater itself by both submitFeedbackTicket and sendFeedbackReply. The flag it sets
// makes canSubmitFeedback and canSendReply answer false until applyFeedbackCreated or
// applyFeedbackReplied clears it.
AccountSlice feedbackSubmitStarted(const AccountSlice& slice) {
    AccountSlice next = slice;
    next.feedback.feedbackSubmitting = true;
    next.feedback.errorText.clear();
    next.feedback.noticeText.clear();
    return next;
}

namespace {

// The ticket that the answer to a new ticket or a reply carries. Without one, the send
// failure's text is shown in `slice` and nullopt comes back.
std::optional<FeedbackTicket> sentTicket(const AccountResult<Json>& outcome, AccountSlice& slice) {
    std::optional<FeedbackTicket> ticket;
    if (outcome) {
        ticket = feedbackTicketFromJson(*outcome);
    }
    // An answer that arrived but can't be read as a ticket is treated like a failed request, so
    // callers have a single failure case to handle.
    if (!ticket) {
        AccountFailure failure =
            outcome ? AccountFailure(std::string("the answer is not a ticket")) : outcome.error();
        slice.feedback.errorText =
            accountErrorText(failure, slice.settings.locale, feedbackSendFailedText());
    }
    return ticket;
}

}  // namespace

AccountSlice applyFeedbackCreated(const AccountSlice& slice, const AccountResult<Json>& outcome) {
    AccountSlice next = slice;
    FeedbackState& feedback = next.feedback;
    // Cleared before the outcome is looked at, so a failure also lets the user try again. The
    // draft and the open dialog are kept in that case.
    feedback.feedbackSubmitting = false;
    // `feedback` refers to a part of `next`, so the error text that sentTicket writes is already
    // in the value returned below.
    std::optional<FeedbackTicket> ticket = sentTicket(outcome, next);
    if (!ticket) {
        return next;
    }
    std::vector<FeedbackTicket> tickets;
    tickets.reserve(feedback.tickets->size() + 1);
    // The new ticket goes first, and an older entry with the same id is dropped so that no ticket
    // shows twice: t1 and t2 plus a new t3 gives t3, t1, t2, while an answer t2 gives t2, t1.
    tickets.push_back(*ticket);
    for (const FeedbackTicket& listed : *feedback.tickets) {
        if (listed.id != ticket->id) {
            tickets.push_back(listed);
        }
    }
    feedback.tickets = makeFeedbackTicketList(std::move(tickets));
    feedback.selectedTicketId = ticket->id;
    // The fields are cleared one by one because the chosen type is kept for the next ticket.
    // Emptying the attachments is also what lets AttachmentPreviewKeeper release their previews at
    // its next sync.
    feedback.draft.content.clear();
    feedback.draft.contact.clear();
    feedback.draft.toolId.clear();
    feedback.draft.attachments.clear();
    feedback.noticeText = localText(feedbackSubmittedText(), next);
    feedback.newTicketDialogOpen = false;
    return next;
}

AccountSlice applyFeedbackReplied(const AccountSlice& slice, const AccountResult<Json>& outcome) {
    AccountSlice next = slice;
    FeedbackState& feedback = next.feedback;
    feedback.feedbackSubmitting = false;
    std::optional<FeedbackTicket> ticket = sentTicket(outcome, next);
    if (!ticket) {
        return next;
    }
    auto found = std::find_if(feedback.tickets->begin(), feedback.tickets->end(),
                              [&](const FeedbackTicket& t) { return t.id == ticket->id; });
    if (found != feedback.tickets->end()) {
        // The list may be shared with other copies of the state, so a copy is changed and put in
        // its place. `found` belongs to the old list and is turned into an index for the copy; the
        // ticket keeps its position.
        std::vector<FeedbackTicket> tickets = *feedback.tickets;
        tickets[static_cast<std::size_t>(found - feedback.tickets->begin())] = *ticket;
        feedback.tickets = makeFeedbackTicketList(std::move(tickets));
    }
    feedback.selectedTicketId = ticket->id;
    // Only the reply draft is emptied. A new ticket being written is left alone, and the detail
    // dialog stays open.
    feedback.reply.content.clear();
    feedback.reply.attachments.clear();
    feedback.noticeText = localText(feedbackReplySentText(), next);
    return next;
}

bool submitFeedbackTicket(const AccountPorts& ports, const AccountSlice& current,
                          ApplyAccountUpdate apply) {
    // Tested again here, whatever the view allowed. On false nothing has been applied and no
    // request sent.
    if (!canSubmitFeedback(current)) {
        return false;
    }
    // This call must come before `apply` is moved into the callback below. The form is built from
    // `current`, which this update doesn't change.
    apply(feedbackSubmitStarted);
    FormBody form = feedbackTicketForm(current.feedback.draft, current.account.auth.deviceId,
                                       current.settings.locale);
    accountMultipartRequest(AccountTransport{ports.loop, ports.http}, current.settings,
                            std::string(kFeedbackTicketsPath), std::move(form),
                            [apply = std::move(apply)](AccountResult<Json> outcome) {
                                apply([outcome = std::move(outcome)](const AccountSlice& slice) {
                                    return applyFeedbackCreated(slice, outcome);
                                });
                            });
    return true;
}

bool sendFeedbackReply(const AccountPorts& ports, const AccountSlice& current,
                       ApplyAccountUpdate apply) {
    // Passing this test also means that selectedTicketId is not empty and names a listed ticket,
    // which the path below relies on.
    if (!canSendReply(current.feedback)) {
        return false;
    }
    apply(feedbackSubmitStarted);
    // The id is encoded so that a slash or question mark in it can't change the shape of the path.
    std::string path = std::string(kFeedbackTicketsPath) + "/" +
                       encodeUriComponent(current.feedback.selectedTicketId) + "/messages";
    accountMultipartRequest(AccountTransport{ports.loop, ports.http}, current.settings,
                            std::move(path), feedbackReplyForm(current.feedback.reply),
                            [apply = std::move(apply)](AccountResult<Json> outcome) {
                                apply([outcome = std::move(outcome)](const AccountSlice& slice) {
                                    return applyFeedbackReplied(slice, outcome);
                                });
                            });
    return true;
}

// ---------------------------------------------------------------------------------------
// Pending images

std::string newAttachmentLocalId(const Clock& clock, Random& random) {
    return makeId("feedback", "attachment", clock, random);
}

FeedbackState addAttachments(const FeedbackState& state, const std::vector<AttachmentFile>& files,
                             AttachmentTarget target, std::string_view locale, const Clock& clock,
                             Random& random) {
    // Choosing no file changes nothing, not even an error already on show.
    if (files.empty()) {
        return state;
    }
    FeedbackState next = state;
    next.errorText.clear();
    std::vector<PendingAttachment>& list = listOf(next, target);
    // Only one refusal is shown, and a later one replaces an earlier one: a BMP followed by an
    // oversized PNG reports the size. The files that pass are added all the same.
    const LocalizedText* refusal = nullptr;
    // Static, as `refusal` points at one of these and is read after the loop.
    static const LocalizedText kTooMany = tooManyAttachmentsText();
    static const LocalizedText kUnsupported = unsupportedAttachmentText();
    static const LocalizedText kTooLarge = attachmentTooLargeText();
    for (const AttachmentFile& file : files) {
        // The order of the tests decides the message. Once the list is full, every further file
        // counts as too many, whatever its type or size.
        if (list.size() >= kMaxAttachmentsPerMessage) {
            refusal = &kTooMany;
        } else if (!isAcceptedImageType(file.mediaType)) {
            // This test and the next need only the type and the size, so they also work for files
            // that were never read and give those their proper reason.
            refusal = &kUnsupported;
        } else if (file.size() > kMaxAttachmentBytes) {
            // A file of exactly kMaxAttachmentBytes is accepted.
            refusal = &kTooLarge;
        } else if (file.unreadSize) {
            // The page leaves unread only the images after the first three that pass, and
            // by then the list is full: such a file is over the limit.
            refusal = &kTooMany;
        } else {
            AttachmentFile kept = file;
            // Restores the rule that the bytes are never null, on which filePart depends.
            if (!kept.bytes) {
                kept.bytes = std::make_shared<const std::string>();
            }
            list.push_back(PendingAttachment{newAttachmentLocalId(clock, random), std::move(kept)});
        }
    }
    if (refusal != nullptr) {
        next.errorText = localize(*refusal, locale);
    }
    return next;
}

namespace {

bool isPastedImage(const PastedItem& item) {
    // Wider than the accepted types on purpose of the later check: a pasted image/bmp counts as an
    // image here, and addAttachments then refuses it with a message instead of the paste being
    // silently ignored.
    return item.isFile && item.file.mediaType.starts_with("image/");
}

}  // namespace

bool pasteHoldsImages(const std::vector<PastedItem>& items) {
    return std::any_of(items.begin(), items.end(), isPastedImage);
}

PasteOutcome pasteAttachments(const FeedbackState& state, const std::vector<PastedItem>& items,
                              AttachmentTarget target, std::string_view locale, const Clock& clock,
                              Random& random) {
    std::vector<AttachmentFile> images;
    for (const PastedItem& item : items) {
        if (!isPastedImage(item)) {
            continue;
        }
        AttachmentFile file = item.file;
        if (file.name.empty()) {
            std::string_view extension = imageExtension(file.mediaType);
            if (extension.empty()) {
                // The 6 is the length of "image/", which isPastedImage has already found at the
                // start, so image/bmp gives "bmp".
                extension = std::string_view(file.mediaType).substr(6);
            }
            // The number is the image's place among all images of this paste, named ones included:
            // an unnamed PNG after a named one becomes pasted-image-2.png.
            file.name =
                "pasted-image-" + std::to_string(images.size() + 1) + "." + std::string(extension);
        }
        images.push_back(std::move(file));
    }
    if (images.empty()) {
        return PasteOutcome{false, state};
    }
    // The flag is true as soon as the paste held an image, even if addAttachments refuses all of
    // them; the state then carries the reason.
    return PasteOutcome{true, addAttachments(state, images, target, locale, clock, random)};
}

FeedbackState removeAttachment(const FeedbackState& state, std::string_view localId,
                               AttachmentTarget target) {
    const std::vector<PendingAttachment>& current =
        target == AttachmentTarget::NewTicket ? state.draft.attachments : state.reply.attachments;
    auto found = std::find_if(current.begin(), current.end(),
                              [&](const PendingAttachment& a) { return a.localId == localId; });
    // An id that is not in this draft, such as one already removed, leaves the state as it was.
    if (found == current.end()) {
        return state;
    }
    FeedbackState next = state;
    std::vector<PendingAttachment>& list = listOf(next, target);
    // `found` points into the original list, so its offset is applied to the copy; erasing through
    // `found` itself would be undefined.
    list.erase(list.begin() + (found - current.begin()));
    return next;
}

// ---------------------------------------------------------------------------------------
// Opening an attachment

void openFeedbackAttachment(const AccountPorts& ports, const AccountSlice& current,
                            const FeedbackAttachment& attachment, AttachmentViewer& viewer,
                            ApplyAccountUpdate apply) {
    // Takes away the error of an earlier attempt before the request starts, and returns the slice
    // unchanged if there is none.
    apply([](const AccountSlice& slice) {
        if (slice.feedback.errorText.empty()) {
            return slice;
        }
        AccountSlice next = slice;
        next.feedback.errorText.clear();
        return next;
    });
    std::string path = std::string(kFeedbackAttachmentsPath) + encodeUriComponent(attachment.id);
    // The callback holds the viewer by reference, so the viewer must outlive the request, as the
    // ports must.
    accountAttachmentRequest(
        AccountTransport{ports.loop, ports.http}, current.settings, std::move(path),
        [&viewer, apply = std::move(apply)](AccountResult<AccountAttachmentData> outcome) {
            // A failed download and a failed viewer.show, for example for a type that can't be
            // opened, are brought together here and shown with the same fallback text. On success
            // the state is not touched.
            std::optional<AccountFailure> failure;
            if (!outcome) {
                failure = std::move(outcome).error();
            } else if (Status<std::string> shown =
                           viewer.show(outcome->bytes, outcome->contentType);
                       !shown) {
                failure = AccountFailure(std::move(shown).error());
            }
            if (!failure) {
                return;
            }
            apply([failure = std::move(*failure)](const AccountSlice& slice) {
                AccountSlice next = slice;
                next.feedback.errorText =
                    accountErrorText(failure, slice.settings.locale, attachmentOpenFailedText());
                return next;
            });
        });
}

// ---------------------------------------------------------------------------------------
// What the view does

FeedbackState openNewTicketDialog(const FeedbackState& state) {
    // The draft is not reset, so text and images left from an earlier, cancelled dialog are there
    // again.
    FeedbackState next = state;
    next.newTicketDialogOpen = true;
    next.errorText.clear();
    next.noticeText.clear();
    return next;
}

FeedbackState chooseFeedbackTicket(const FeedbackState& state, std::string_view ticketId) {
    FeedbackState next = state;
    next.errorText.clear();
    next.noticeText.clear();
    // The id is not checked against the list. If it isn't there, selectedFeedbackTicket gives null
    // and canSendReply stays false.
    next.selectedTicketId = std::string(ticketId);
    next.detailDialogOpen = true;
    return next;
}

// Clears the error because both dialogs and the view share it, and it would otherwise stay on show
// in the view. The notice and the draft are kept.
FeedbackState closeNewTicketDialog(const FeedbackState& state) {
    FeedbackState next = state;
    next.newTicketDialogOpen = false;
    next.errorText.clear();
    return next;
}

// The selection and the reply draft survive closing, so opening the same ticket again continues
// where the user left off.
FeedbackState closeTicketDetailDialog(const FeedbackState& state) {
    FeedbackState next = state;
    next.detailDialogOpen = false;
    next.errorText.clear();
    return next;
}

// Stores the value as typed; trimming waits until the form is built, so spaces don't vanish while
// the user is writing. ReplyContent goes to the reply draft, the other fields to the new ticket's
// draft.
FeedbackState editFeedbackDraft(const FeedbackState& state, FeedbackDraftField field,
                                std::string value) {
    FeedbackState next = state;
    switch (field) {
        case FeedbackDraftField::Type:
            next.draft.type = std::move(value);
            break;
        case FeedbackDraftField::ToolId:
            next.draft.toolId = std::move(value);
            break;
        case FeedbackDraftField::Contact:
            next.draft.contact = std::move(value);
            break;
        case FeedbackDraftField::Content:
            next.draft.content = std::move(value);
            break;
        case FeedbackDraftField::ReplyContent:
            next.reply.content = std::move(value);
            break;
    }
    return next;
}

}  // namespace kl
