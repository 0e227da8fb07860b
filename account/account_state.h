#pragma once

// The state the account and feedback client reads and changes, as one value (AccountSlice):
// the settings and the account state of the local state document, the activity log, the
// sign-in dialog's fields, the sign-in progress flags and the feedback state. The app state
// holds these members; the shell lifts each pure function over AccountSlice into an update of
// the whole state.
//
// Everything here lives for the current run only, except what HubSettings, AccountState and
// the log persist.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/local_state.h"
#include "core/records.h"

namespace kl {

class Clock;
class HttpClient;
class Loop;
class Random;

// ---------------------------------------------------------------------------------------
// Sign-in

// The sign-in dialog: its two fields, the error it shows and whether it is open. The password
// is held here (and, when remembered, in protected storage) and nowhere else.
struct SignInDialogState {
    std::string email;
    std::string password;
    std::string errorText;
    bool open = false;

    bool operator==(const SignInDialogState&) const = default;
};

// ---------------------------------------------------------------------------------------
// Feedback tickets as the service sends them (other members are ignored)

struct FeedbackAttachment {
    std::string id;
    double sizeBytes = 0;

    bool operator==(const FeedbackAttachment&) const = default;
};

inline constexpr std::string_view kSiteOwnerAuthor = "site_owner";

struct FeedbackMessage {
    std::string id;
    // "site_owner" for the service's staff; anything else is the user's own.
    std::string authorType;
    std::string content;
    std::string createdAt;
    std::vector<FeedbackAttachment> attachments;

    bool operator==(const FeedbackMessage&) const = default;
};

inline constexpr std::string_view kTicketStatusClosed = "closed";

struct FeedbackTicket {
    std::string id;
    std::string type;
    std::string status;
    std::string createdAt;
    std::string updatedAt;
    std::optional<std::string> toolId;
    std::optional<std::string> closedReason;
    std::vector<FeedbackMessage> messages;

    bool operator==(const FeedbackTicket&) const = default;
};

// Reading is lenient, as for every document from outside: a ticket needs a non-empty string
// `id` (else nullopt); texts that are not strings read as "", optional texts that are not
// non-empty strings as absent, a `messages` that is not an array as none. Messages that are
// not objects, and attachments without a non-empty string `id`, are left out; a `sizeBytes`
// that is not a number reads as 0.
[[nodiscard]] std::optional<FeedbackTicket> feedbackTicketFromJson(const Json& value);

// The service's list, in its order. nullopt when `value` is not an array; elements that are
// not readable tickets are left out.
[[nodiscard]] std::optional<std::vector<FeedbackTicket>> feedbackTicketsFromJson(const Json& value);

// The list is shared between copies of the state (the state is copied at every change).
using FeedbackTicketList = std::shared_ptr<const std::vector<FeedbackTicket>>;
[[nodiscard]] FeedbackTicketList emptyFeedbackTicketList();
[[nodiscard]] FeedbackTicketList makeFeedbackTicketList(std::vector<FeedbackTicket> tickets);

// ---------------------------------------------------------------------------------------
// Images waiting to be sent

// A chosen or pasted file. The bytes are shared, so copies of the state do not copy images.
struct AttachmentFile {
    std::string name;
    std::string mediaType;
    std::shared_ptr<const std::string> bytes;  // never null
    // Set for a file whose bytes were never read: its size as the file system told it. The
    // page reads no file that its type or size already rules out (a 2 GB file picked by
    // mistake is never loaded), nor more images than a message can take; it reports such a
    // file by name, type and size alone.
    std::optional<std::uint64_t> unreadSize;

    std::uint64_t size() const {
        if (unreadSize) {
            return *unreadSize;
        }
        return bytes ? bytes->size() : 0;
    }
    bool operator==(const AttachmentFile&) const = default;
};

[[nodiscard]] AttachmentFile makeAttachmentFile(std::string name, std::string mediaType,
                                                std::string bytes);
// A file reported without its bytes (see AttachmentFile::unreadSize).
[[nodiscard]] AttachmentFile makeUnreadAttachmentFile(std::string name, std::string mediaType,
                                                      std::uint64_t size);

// An image chosen but not sent. Its preview is kept by AttachmentPreviewKeeper under the local
// id for as long as the attachment is in a draft.
struct PendingAttachment {
    std::string localId;  // "feedback-attachment-{base-36 time}-{6 random base-36 characters}"
    AttachmentFile file;

    bool operator==(const PendingAttachment&) const = default;
};

enum class AttachmentTarget { NewTicket, Reply };

inline constexpr std::string_view kDefaultFeedbackType = "usage_issue";

struct FeedbackDraft {
    std::string type{kDefaultFeedbackType};
    std::string toolId;  // empty: no tool
    std::string contact;
    std::string content;
    std::vector<PendingAttachment> attachments;

    bool operator==(const FeedbackDraft&) const = default;
};

struct FeedbackReplyDraft {
    std::string content;
    std::vector<PendingAttachment> attachments;

    bool operator==(const FeedbackReplyDraft&) const = default;
};

struct FeedbackState {
    FeedbackTicketList tickets = emptyFeedbackTicketList();  // never null
    std::string selectedTicketId;                            // empty: none
    // Shared by the view and both dialogs; the notice is shown in the view only.
    std::string errorText;
    std::string noticeText;
    // A create or reply request is in flight.
    bool feedbackSubmitting = false;
    FeedbackDraft draft;
    FeedbackReplyDraft reply;
    bool newTicketDialogOpen = false;
    bool detailDialogOpen = false;

    bool operator==(const FeedbackState&) const = default;
};

// ---------------------------------------------------------------------------------------
// The slice of the app state this client works on

struct AccountSlice {
    HubSettings settings;
    AccountState account;
    std::vector<AuditLogEntry> auditLogs;
    bool localStateLoaded = false;
    SignInDialogState signInDialog;
    // An attempt is in flight; the dialog's actions are disabled.
    bool signInBusy = false;
    // The automatic sign-in has started in this run.
    bool autoSignInAttempted = false;
    // The sign-out confirmation is shown.
    bool signOutConfirmOpen = false;
    FeedbackState feedback;

    bool operator==(const AccountSlice&) const = default;
};

using AccountUpdater = std::function<AccountSlice(const AccountSlice&)>;
// Hands an updater to the owner of the state, which applies it to the state current then.
using ApplyAccountUpdate = std::function<void(AccountUpdater)>;

// What the account effects work through. Every port must outlive the requests started with it.
struct AccountPorts {
    Loop& loop;
    HttpClient& http;
    const Clock& clock;
    Random& random;
    // The key/value store that keeps the device id a sign-in reply may bring.
    const LocalKeyValues& keyValues;
};

}  // namespace kl
