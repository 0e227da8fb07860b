#pragma once

// Feedback tickets: loading the signed-in user's list, creating a ticket, replying, the image
// attachments of a message (choosing, pasting, removing, limits), opening an attachment, and
// the title of a ticket. Tickets live on the service; the hub keeps the list it loaded last,
// for this run only, and no feedback operation writes to the activity log.
//
// The effects read what they send from the slice they are given and apply their outcome, one
// updater each, to the slice current when the answer arrives. Texts go into the state in the
// locale current at that moment.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_state.h"
#include "account/service_client.h"

namespace kl {

class AttachmentViewer;

inline constexpr std::string_view kFeedbackTicketsPath = "/api/client/feedback-tickets";
inline constexpr int kFeedbackListTake = 50;
inline constexpr std::size_t kMaxAttachmentsPerMessage = 3;
inline constexpr std::uint64_t kMaxAttachmentBytes = 5u * 1024 * 1024;  // 5,242,880
inline constexpr std::size_t kMinFeedbackContentLength = 2;             // UTF-16 code units
inline constexpr std::string_view kHubVersion = "0.1.0";
inline constexpr std::string_view kClientPlatform = "windows";

// The four media types an image attachment may have.
[[nodiscard]] bool isAcceptedImageType(std::string_view mediaType);
// The media type a chosen file's name implies, from its extension (any case): png, jpg/jpeg,
// webp and gif give the four accepted types, bmp "image/bmp"; anything else "".
[[nodiscard]] std::string mediaTypeForFileName(std::string_view fileName);
// A content type without parameters, trimmed and in lower case ("image/PNG; q=1" → "image/png").
[[nodiscard]] std::string essentialMediaType(std::string_view contentType);

// ---------------------------------------------------------------------------------------
// Texts

// The ticket types in the order the new-ticket dialog offers them.
[[nodiscard]] const std::vector<std::string_view>& feedbackTicketTypes();
// The text of a ticket type in `locale` ("" for an unknown type).
[[nodiscard]] std::string feedbackTypeText(std::string_view type, std::string_view locale);

[[nodiscard]] LocalizedText feedbackLoadFailedText();    // "反馈工单加载失败。"
[[nodiscard]] LocalizedText feedbackSendFailedText();    // "登录失败，请稍后重试。"
[[nodiscard]] LocalizedText attachmentOpenFailedText();  // "图片附件打开失败。"
[[nodiscard]] LocalizedText feedbackSubmittedText();     // "反馈已提交。"
[[nodiscard]] LocalizedText feedbackReplySentText();     // "补充已发送。"
[[nodiscard]] LocalizedText tooManyAttachmentsText();    // "每次最多添加 3 张图片。"
[[nodiscard]] LocalizedText unsupportedAttachmentText();  // "只支持 PNG、JPG、WebP 或 GIF 图片。"
[[nodiscard]] LocalizedText attachmentTooLargeText();  // "单张图片不能超过 5MB。"

// The heading of a ticket: its first message's content with white space collapsed, cut to 42
// UTF-16 code units and "..." when longer; the type's text when that is empty.
[[nodiscard]] std::string feedbackTicketTitle(const FeedbackTicket& ticket,
                                              std::string_view locale);

// ---------------------------------------------------------------------------------------
// Selection and enabling

// The listed ticket with the selected id, or nullptr.
[[nodiscard]] const FeedbackTicket* selectedFeedbackTicket(const FeedbackState& state);

// Signed in, draft content of at least 2 characters after trimming, at most 3 attachments,
// nothing being submitted.
[[nodiscard]] bool canSubmitFeedback(const HubSettings& settings, const AccountState& account,
                                     const FeedbackState& feedback);
[[nodiscard]] bool canSubmitFeedback(const AccountSlice& slice);
// A selected ticket that is not closed, reply content of at least 2 characters after trimming,
// at most 3 attachments, nothing being submitted.
[[nodiscard]] bool canSendReply(const FeedbackState& state);

// ---------------------------------------------------------------------------------------
// Loading the list

// The list after a load answered: the tickets in the service's order; the selection stays when
// its ticket is still listed, else moves to the first ticket (or none). On failure the list
// and selection stay and the error text is set (a payload that is not an array is such a
// failure).
[[nodiscard]] AccountSlice applyFeedbackList(const AccountSlice& slice,
                                             const AccountResult<Json>& outcome);

// Signed out: empties the list and the selection and sends nothing. Signed in: clears the
// error text and asks for the newest 50 tickets.
void loadFeedbackTickets(const AccountPorts& ports, const AccountSlice& current,
                         ApplyAccountUpdate apply);

// ---------------------------------------------------------------------------------------
// Creating a ticket and replying

// The fields of the create form in order: content (trimmed), type, contact (trimmed; left out
// when empty), toolId (left out when empty), clientContext, then one "attachments" file part
// per pending image.
[[nodiscard]] FormBody feedbackTicketForm(const FeedbackDraft& draft, std::string_view deviceId,
                                          std::string_view locale);
// {"deviceId", "hubVersion": "0.1.0", "locale", "platform": "windows"} as compact JSON text.
[[nodiscard]] std::string feedbackClientContext(std::string_view deviceId, std::string_view locale);
// content (trimmed), then one "attachments" part per pending image.
[[nodiscard]] FormBody feedbackReplyForm(const FeedbackReplyDraft& reply);

// The start of a create or reply: feedbackSubmitting set, error and notice cleared.
[[nodiscard]] AccountSlice feedbackSubmitStarted(const AccountSlice& slice);
// A create answered: on success the new ticket goes first (replacing a listed one with its
// id) and is selected, the draft's content, contact, tool and images are emptied (the type
// stays), the notice is set and the dialog closes; on failure (a payload that is not a ticket
// included) the draft stays and the error text is set. feedbackSubmitting clears either way.
[[nodiscard]] AccountSlice applyFeedbackCreated(const AccountSlice& slice,
                                                const AccountResult<Json>& outcome);
// A reply answered: on success the listed ticket with the answer's id is replaced in place,
// that id is selected, the reply draft is emptied and the notice set; on failure the reply
// stays and the error text is set. feedbackSubmitting clears either way.
[[nodiscard]] AccountSlice applyFeedbackReplied(const AccountSlice& slice,
                                                const AccountResult<Json>& outcome);

// Creates a ticket from the draft; does nothing unless canSubmitFeedback holds. Answers
// whether it started.
bool submitFeedbackTicket(const AccountPorts& ports, const AccountSlice& current,
                          ApplyAccountUpdate apply);
// Sends the reply draft to the selected ticket; does nothing unless canSendReply holds.
bool sendFeedbackReply(const AccountPorts& ports, const AccountSlice& current,
                       ApplyAccountUpdate apply);

// ---------------------------------------------------------------------------------------
// Pending images

// Adds the files that pass, in order, to the target's list: a file is refused when the list
// (with those accepted so far) already holds 3, else when its media type is not one of the
// four, else when it is larger than 5 MiB (else, when its bytes were never read, as one image
// too many). With no files nothing changes; otherwise the error text is cleared and, when any
// file was refused, set to the reason of the last refusal.
// The refusal text is in `locale`.
[[nodiscard]] FeedbackState addAttachments(const FeedbackState& state,
                                           const std::vector<AttachmentFile>& files,
                                           AttachmentTarget target, std::string_view locale,
                                           const Clock& clock, Random& random);

// One item of pasted data: a file (with its name, possibly empty, and media type) or text.
struct PastedItem {
    bool isFile = false;
    AttachmentFile file;  // for a file
};

// Whether the pasted data holds a file whose media type begins with "image/".
[[nodiscard]] bool pasteHoldsImages(const std::vector<PastedItem>& items);

struct PasteOutcome {
    // True when the paste held an image and the usual paste (of text) must not happen.
    bool handled = false;
    FeedbackState state;
};

// Takes the pasted files whose media type begins with "image/" through addAttachments (so a
// bitmap is refused with the media-type text). Without any, nothing changes and the usual
// paste goes on. Pasted files without a name are named "pasted-image-{n}.{ext}".
[[nodiscard]] PasteOutcome pasteAttachments(const FeedbackState& state,
                                            const std::vector<PastedItem>& items,
                                            AttachmentTarget target, std::string_view locale,
                                            const Clock& clock, Random& random);

// Removes the pending image with that local id from the target's list.
[[nodiscard]] FeedbackState removeAttachment(const FeedbackState& state, std::string_view localId,
                                             AttachmentTarget target);

// A new local id: "feedback-attachment-{now in base 36}-{6 random base-36 characters}".
[[nodiscard]] std::string newAttachmentLocalId(const Clock& clock, Random& random);

// ---------------------------------------------------------------------------------------
// Opening an attachment

// Clears the error text, fetches the attachment and shows it through `viewer` (a private
// temporary file opened in the system's image viewer, removed 60 s later). A failure, and an
// answer whose media type is not one of the four image types, sets the error text.
void openFeedbackAttachment(const AccountPorts& ports, const AccountSlice& current,
                            const FeedbackAttachment& attachment, AttachmentViewer& viewer,
                            ApplyAccountUpdate apply);

// ---------------------------------------------------------------------------------------
// What the view does to the state

// Opening the new-ticket dialog clears the error and notice texts.
[[nodiscard]] FeedbackState openNewTicketDialog(const FeedbackState& state);
// Choosing a ticket clears both texts, selects it and opens the detail dialog.
[[nodiscard]] FeedbackState chooseFeedbackTicket(const FeedbackState& state,
                                                 std::string_view ticketId);
// Closing either dialog clears the error text; the drafts stay.
[[nodiscard]] FeedbackState closeNewTicketDialog(const FeedbackState& state);
[[nodiscard]] FeedbackState closeTicketDetailDialog(const FeedbackState& state);

enum class FeedbackDraftField { Type, ToolId, Contact, Content, ReplyContent };
// Sets one text field of a draft as typed.
[[nodiscard]] FeedbackState editFeedbackDraft(const FeedbackState& state, FeedbackDraftField field,
                                              std::string value);

}  // namespace kl
