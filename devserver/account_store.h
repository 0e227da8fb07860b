#pragma once

// The demo account service's data in SQLite: accounts (passwords only as slow salted hashes),
// sign-in sessions (bearer tokens from the system's random source, kept only as their SHA-256),
// feedback tickets with their messages and image attachments. Every statement is prepared with
// bound parameters. One object may be used from several threads; its calls are serialised.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

struct sqlite3;

namespace kl::devserver {

// PBKDF2-HMAC-SHA256 work factor for new passwords. Stored hashes carry their own count, so a
// database made with another count keeps working.
inline constexpr std::uint32_t kDefaultPasswordIterations = 600'000;

// "pbkdf2-sha256$<iterations>$<salt, base64>$<key, base64>" with a 16-byte random salt.
std::string hashPassword(std::string_view password, std::uint32_t iterations);
// Whether `password` matches a hash made by hashPassword (compared in constant time).
bool verifyPassword(std::string_view password, std::string_view stored);

// `count` random bytes from the system's cryptographic source, base64url without padding.
std::string randomToken(std::size_t count);

struct AccountRecord {
    std::int64_t id = 0;
    std::string email;
    std::string deviceId;
};

struct NewAttachment {
    std::string fileName;
    std::string mediaType;
    std::string bytes;
};

struct StoredAttachment {
    std::string mediaType;
    std::string bytes;
};

struct TicketSummary {
    std::string id;
    std::string email;
    std::string type;
    std::string status;
    std::string updatedAt;
    std::string firstMessage;
};

class AccountStore {
public:
    // Opens (or creates) the database file and its tables.
    static Result<std::unique_ptr<AccountStore>, std::string> open(const std::string& path);
    ~AccountStore();
    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

    // The account with that e-mail address (compared without regard to ASCII case).
    Result<std::optional<AccountRecord>, std::string> findAccount(std::string_view email);
    // Its password hash, for verification.
    Result<std::string, std::string> passwordHash(std::int64_t accountId);
    // A new account; nullopt when the address is taken.
    Result<std::optional<AccountRecord>, std::string> createAccount(std::string_view email,
                                                                    std::string_view passwordHash,
                                                                    std::string_view deviceId,
                                                                    std::int64_t nowMs);

    // A new session for the account; answers its bearer token.
    Result<std::string, std::string> createSession(std::int64_t accountId, std::int64_t nowMs);
    // The account a bearer token belongs to.
    Result<std::optional<AccountRecord>, std::string> accountForToken(std::string_view token);
    // Ends every session (every token given out so far stops working); answers how many.
    Result<std::int64_t, std::string> endSessions();

    // The account's tickets, most recently changed first, as the service sends them.
    Result<Json, std::string> listTickets(std::int64_t accountId, int take);
    // A new ticket with its first message; answers the ticket as the service sends it.
    Result<Json, std::string> createTicket(std::int64_t accountId, std::string_view type,
                                           std::string_view content, std::string_view contact,
                                           std::string_view toolId, std::string_view clientContext,
                                           const std::vector<NewAttachment>& attachments,
                                           std::int64_t nowMs);

    enum class AddOutcome { Added, NoSuchTicket, Closed };
    // Adds a message to a ticket (of `accountId` when given; any ticket for staff) and moves
    // the ticket to `newStatus`. Closed tickets take no messages.
    Result<AddOutcome, std::string> addMessage(std::string_view ticketId,
                                               std::optional<std::int64_t> accountId,
                                               std::string_view authorType,
                                               std::string_view content,
                                               const std::vector<NewAttachment>& attachments,
                                               std::string_view newStatus, std::int64_t nowMs);
    // The ticket as the service sends it (of `accountId` when given).
    Result<std::optional<Json>, std::string> ticket(std::string_view ticketId,
                                                    std::optional<std::int64_t> accountId);

    // Closes a ticket with a reason; false when there is no such ticket.
    Result<bool, std::string> closeTicket(std::string_view ticketId, std::string_view reason,
                                          std::int64_t nowMs);
    // Sets a ticket's status; false when there is no such ticket.
    Result<bool, std::string> setTicketStatus(std::string_view ticketId, std::string_view status,
                                              std::int64_t nowMs);
    // Every ticket, most recently changed first.
    Result<std::vector<TicketSummary>, std::string> allTickets();

    // An attachment of one of the account's tickets.
    Result<std::optional<StoredAttachment>, std::string> attachment(std::string_view attachmentId,
                                                                    std::int64_t accountId);

private:
    explicit AccountStore(sqlite3* db) : m_db(db) {}
    Result<Json, std::string> ticketJson(std::string_view ticketId);
    Status<std::string> insertMessage(std::string_view ticketId, std::string_view authorType,
                                      std::string_view content,
                                      const std::vector<NewAttachment>& attachments,
                                      std::int64_t nowMs);

    sqlite3* m_db;
    std::recursive_mutex m_mutex;
};

}  // namespace kl::devserver
