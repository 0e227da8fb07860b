#pragma once

// The account service client: how every request to the account service is formed and how
// every answer is read. Sign-in, registration and feedback build on the three requests here
// and add nothing to the transport.
//
// Every request reads the base URL and the bearer token from the settings at the moment it
// starts, and checks in this order: the base URL (empty after trimming: the unavailable
// error), then the token when one is needed (empty after trimming: the sign-in-expired
// error), then the request itself. A failed check sends nothing. The outcome always arrives
// later on the loop thread, never inside the call. No request retries, and none is cancelled
// once started. A POST (sign-in, registration, a feedback message) never follows a redirect:
// a 3xx answer is a failed answer with its status, so the body is sent to no other address.
//
// Successful answers come in an envelope, {"ok": true, "data": …}: the payload is `data`.
// An answer that is not in this form (`ok` must be the boolean true) is itself the payload.
// A failed answer may carry the service's own message, which then becomes the error's text in
// both languages (see accountServiceMessage).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "base/result.h"
#include "core/records.h"
#include "platform/http.h"

namespace kl {

class Loop;
struct HubSettings;

// The one kind of failure the account requests report.
struct AccountServiceError {
    // The message in both languages, ready to be shown.
    LocalizedText localizedMessage;
    // {"status": N} for a failed answer, or {"error": text} for a request without an answer
    // (or another failure turned into this error); absent otherwise.
    std::optional<Json> metadata;

    // The plain message for diagnostics: the en-US text.
    std::string message() const;

    bool operator==(const AccountServiceError&) const = default;
};

// What an account operation can fail with: an AccountServiceError, or the plain text of any
// other failure (an answer body that broke off, a payload the caller cannot use). Callers show
// the first through accountErrorText and the second as their own fallback text.
using AccountFailure = std::variant<AccountServiceError, std::string>;

template <class T>
using AccountResult = Result<T, AccountFailure>;

// ---------------------------------------------------------------------------------------
// The errors of the requests

// The base URL is empty: "会员服务暂不可用，请稍后重试。"
[[nodiscard]] AccountServiceError accountUnavailableError();
// A token is needed but there is none: "登录状态已失效，请重新登录。"
[[nodiscard]] AccountServiceError accountSignInExpiredError();
// No answer arrived; metadata {"error": failureText}.
[[nodiscard]] AccountServiceError accountConnectionError(std::string_view failureText);
// A JSON or form request answered outside 200-299 without a service message; metadata
// {"status": status}.
[[nodiscard]] AccountServiceError accountStatusError(int status);
// An attachment request answered outside 200-299 without a service message.
[[nodiscard]] AccountServiceError accountAttachmentStatusError(int status);
// A failed answer with the service's own message: that message in both languages.
[[nodiscard]] AccountServiceError accountServiceMessageError(std::string message, int status);

// The text to show for a failure: an AccountServiceError's message in `locale` (the localize
// rule), or `fallback` in `locale` for any other failure.
[[nodiscard]] std::string accountErrorText(const AccountFailure& failure, std::string_view locale,
                                           const LocalizedText& fallback);

// An AccountServiceError as it is; any other failure becomes the error "远程授权流程异常，操作已
// 停止。" with metadata {"error": the failure's text}.
[[nodiscard]] AccountServiceError asAccountServiceError(const AccountFailure& failure);

// ---------------------------------------------------------------------------------------
// Reading answers

// An answer body as JSON: empty text, and text that is not JSON, count as an empty object.
[[nodiscard]] Json accountAnswerBody(std::string_view text);

// The service's own message in a failed answer, tried in this order: `message` as a string;
// `message` as an array whose first element is a string; `error.message` as an object, its
// "zh-CN" member when that is a string. An empty string counts as no message.
[[nodiscard]] std::optional<std::string> accountServiceMessage(const Json& body);

// The payload of a successful answer: `data` when the body is an object whose `ok` is the
// boolean true and which has a `data` member; else the whole body.
[[nodiscard]] Json accountPayload(Json body);

// The address of a request: the base URL trimmed and without its trailing "/" characters,
// followed by the path.
[[nodiscard]] std::string accountRequestUrl(std::string_view baseUrl, std::string_view path);

// ---------------------------------------------------------------------------------------
// The requests

// Answers larger than these fail as "other failures" rather than filling memory.
// Sign-in answers are a few hundred bytes and a list of 50 tickets some kilobytes; an answer
// of megabytes is not one the service gives, and reading it would hold up the interface.
inline constexpr std::uint64_t kMaxAccountAnswerBytes = 4u * 1024 * 1024;
inline constexpr std::uint64_t kMaxAccountAttachmentBytes = 32u * 1024 * 1024;

struct AccountTransport {
    Loop& loop;
    HttpClient& http;
};

// The bytes of a fetched attachment with the content type the service gave.
struct AccountAttachmentData {
    std::string bytes;
    std::string contentType;

    bool operator==(const AccountAttachmentData&) const = default;
};

using AccountJsonDone = std::function<void(AccountResult<Json>)>;
using AccountAttachmentDone = std::function<void(AccountResult<AccountAttachmentData>)>;

// A JSON request: headers Accept "application/json" (and Content-Type "application/json"
// with a body, sent as compact JSON text), and "Authorization: Bearer <token>" only when
// `tokenRequired`. `done` gets the payload, or the failure.
void accountJsonRequest(const AccountTransport& transport, const HubSettings& settings,
                        std::string path, HttpMethod method, std::optional<Json> body,
                        bool tokenRequired, AccountJsonDone done);

// A multipart/form-data POST with the token: Accept "application/json" and Authorization;
// the fields and files go in the order given, each file with its name and content type.
void accountMultipartRequest(const AccountTransport& transport, const HubSettings& settings,
                             std::string path, FormBody form, AccountJsonDone done);

// A GET with the token (Authorization is the only header the hub adds) whose successful
// answer is returned as bytes, without envelope or JSON.
void accountAttachmentRequest(const AccountTransport& transport, const HubSettings& settings,
                              std::string path, AccountAttachmentDone done);

}  // namespace kl
