#pragma once

// The demo account service: sign-in, registration and feedback tickets with image attachments,
// backed by an AccountStore (SQLite).
//
//   POST /api/client/auth/login                       {deviceId, email, locale, password, provider}
//   POST /api/client/accounts/register                {deviceId, email, password}
//   GET  /api/client/feedback-tickets?take=N          the caller's tickets, newest change first
//   POST /api/client/feedback-tickets                 multipart: content, type, contact?, toolId?,
//                                                     clientContext?, attachments (files)
//   POST /api/client/feedback-tickets/<id>/messages   multipart: content, attachments (files)
//   GET  /api/client/feedback-attachments/<id>        the image's bytes with its media type
//
// Successes answer {"ok": true, "data": …}. Failures answer {"ok": false, …} with the service's
// message in one of three forms: "message" as a text in the language the sign-in asked for,
// "message" as a list of texts (form validation), or "error": {"code", "message": {"zh-CN",
// "en-US"}}. Feedback requests need "Authorization: Bearer <token>" from a sign-in.

#include <cstdint>
#include <memory>
#include <string_view>

#include "devserver/account_store.h"
#include "devserver/dev_server.h"

namespace kl::devserver {

struct AccountServiceOptions {
    std::uint32_t passwordIterations = kDefaultPasswordIterations;
};

inline constexpr std::size_t kMaxTicketAttachments = 3;
inline constexpr std::size_t kMaxTicketAttachmentBytes = 5u * 1024 * 1024;

// Whether `bytes` begin like an image of `mediaType` (PNG, JPEG, WebP or GIF).
bool looksLikeImage(std::string_view mediaType, std::string_view bytes);
// A plausible e-mail address: one "@" with text on both sides, a dot in the domain, no white
// space or control characters, at most 254 bytes.
bool isPlausibleEmail(std::string_view email);

void addAccountRoutes(DevServer& server, std::shared_ptr<AccountStore> store,
                      AccountServiceOptions options = {});

}  // namespace kl::devserver
