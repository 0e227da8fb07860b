/*
 * Turns one call to the account service into an HTTP request and its answer into either a payload
 * or a failure that can be shown in two languages. A request is prepared from the current
 * settings, sent through the transport's client, and its answer is classified by transport error,
 * then status, then body before `done` receives it. JSON and form requests share the sending and
 * reading steps, while attachment requests keep the raw bytes on success and read JSON only to
 * explain a failed status. Nothing is kept between calls: settings are read before sending, and
 * each pending handler owns its `done`.
 */
#include "account/service_client.h"

#include <utility>

#include "account/text.h"
#include "core/local_state.h"
#include "platform/loop.h"

namespace kl {

namespace {

// A redirect that was not followed falls outside this range, so a 302 to a POST ends as a status
// failure carrying 302.
bool isSuccessStatus(int status) {
    return status >= 200 && status <= 299;
}

AccountServiceError makeError(std::string zh, std::string en,
                              std::optional<Json> metadata = std::nullopt) {
    return AccountServiceError{LocalizedText::of(std::move(zh), std::move(en)),
                               std::move(metadata)};
}

// A non-empty string value, or nullopt.
std::optional<std::string> nonEmptyString(const Json* value) {
    // The null check lets callers pass the result of a member lookup straight in, so a missing
    // member and one of the wrong type both give nullopt.
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    const std::string& text = value->get_ref<const std::string&>();
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

// Posts a failure that was found before anything was sent, so that `done` never runs inside
// the call that started the request.
template <class Done>
void failLater(const AccountTransport& transport, Done done, AccountServiceError error) {
    // The task owns both captures, so it does not depend on the caller's variables when the loop
    // runs it. It is mutable because the error is moved out, which is fine for a task that runs
    // once.
    transport.loop.post([done = std::move(done), error = std::move(error)]() mutable {
        done(fail(AccountFailure(std::move(error))));
    });
}

// The checks every request makes before sending: the base URL, then (when needed) the token.
// The request to send, or the error that stops it.
Result<HttpRequest, AccountServiceError> prepare(const HubSettings& settings, std::string_view path,
                                                 bool tokenRequired) {
    // The base URL is checked before the token, so when both are blank the user is told the
    // service is unavailable, not that the sign-in expired. Values of only white space count as
    // missing.
    std::string baseUrl = trimText(settings.remoteAuthorizationBaseUrl);
    if (baseUrl.empty()) {
        return fail(accountUnavailableError());
    }
    HttpRequest request;
    if (tokenRequired) {
        std::string token = trimText(settings.remoteAuthorizationAccessToken);
        if (token.empty()) {
            return fail(accountSignInExpiredError());
        }
        request.headers.push_back({"Authorization", "Bearer " + token});
    }
    request.url = accountRequestUrl(baseUrl, path);
    return request;
}

// The failure for a request that ended without a usable answer.
AccountFailure transportFailure(const HttpError& error) {
    // Only this kind becomes an AccountServiceError with its own text. The others stay a plain
    // string, which accountErrorText replaces with the caller's fallback.
    if (error.kind == HttpErrorKind::NoResponse) {
        return accountConnectionError(error.message);
    }
    // The answer started but could not be read whole: not converted here.
    return std::string(error.message.empty() ? httpErrorKindName(error.kind) : error.message);
}

// Steps 6 to 9 of the JSON and form requests.
AccountResult<Json> readJsonAnswer(HttpResult result) {
    if (!result) {
        return fail(transportFailure(result.error()));
    }
    const HttpResponse& response = *result;
    // Parsed before the status is looked at, because a failed status may carry its explanation in
    // the body. A success whose body is not JSON therefore arrives as an empty object, and the
    // caller must check the payload's shape.
    Json body = accountAnswerBody(response.body);
    if (!isSuccessStatus(response.status())) {
        if (std::optional<std::string> message = accountServiceMessage(body)) {
            return fail(AccountFailure(accountServiceMessageError(*message, response.status())));
        }
        return fail(AccountFailure(accountStatusError(response.status())));
    }
    return accountPayload(std::move(body));
}

void sendJsonShaped(const AccountTransport& transport, HttpRequest request, AccountJsonDone done) {
    request.headers.insert(request.headers.begin(), HttpHeader{"Accept", "application/json"});
    request.maxBodyBytes = kMaxAccountAnswerBytes;
    HttpHandlers handlers;
    handlers.onDone = [done = std::move(done)](HttpResult result) {
        done(readJsonAnswer(std::move(result)));
    };
    // The request id is dropped, so callers of these functions cannot cancel a single request.
    // Cancelling is left to the client it went through, as ScopedHttpClient does on destruction.
    transport.http.start(std::move(request), std::move(handlers));
}

}  // namespace

std::string AccountServiceError::message() const {
    return localize(localizedMessage, kLocaleEnUS);
}

AccountServiceError accountUnavailableError() {
    return makeError("会员服务暂不可用，请稍后重试。",
                     "The member service is unavailable. Please try again later.");
}

AccountServiceError accountSignInExpiredError() {
    return makeError("登录状态已失效，请重新登录。",
                     "Your sign-in has expired. Please sign in again.");
}

AccountServiceError accountConnectionError(std::string_view failureText) {
    // The transport's own wording goes into the metadata only; the localized text stays general.
    return makeError("会员服务连接失败，请检查网络后重试。",
                     "The member service connection failed. Check the network and try again.",
                     Json{{"error", failureText}});
}

AccountServiceError accountStatusError(int status) {
    std::string number = std::to_string(status);
    return makeError("会员服务暂不可用，错误码 " + number + "。",
                     "The member service is temporarily unavailable. Error " + number + ".",
                     Json{{"status", status}});
}

AccountServiceError accountAttachmentStatusError(int status) {
    std::string number = std::to_string(status);
    return makeError("附件暂不可用，错误码 " + number + "。",
                     "The attachment is unavailable. Error " + number + ".",
                     Json{{"status", status}});
}

AccountServiceError accountServiceMessageError(std::string message, int status) {
    // The copy must be taken before `message` is moved from. The service supplies one text, so
    // both languages show the same words.
    std::string copy = message;
    return makeError(std::move(message), std::move(copy), Json{{"status", status}});
}

std::string accountErrorText(const AccountFailure& failure, std::string_view locale,
                             const LocalizedText& fallback) {
    // A plain string failure is never shown to the user; the fallback stands in for it.
    if (const auto* error = std::get_if<AccountServiceError>(&failure)) {
        return localize(error->localizedMessage, locale);
    }
    return localize(fallback, locale);
}

AccountServiceError asAccountServiceError(const AccountFailure& failure) {
    if (const auto* error = std::get_if<AccountServiceError>(&failure)) {
        return *error;
    }
    return makeError("远程授权流程异常，操作已停止。",
                     "The remote authorization flow failed, so the operation stopped.",
                     Json{{"error", std::get<std::string>(failure)}});
}

Json accountAnswerBody(std::string_view text) {
    // Empty and unparsable text both become an empty object, so later member lookups find nothing
    // instead of failing. Valid JSON that is not an object passes through as it is.
    if (text.empty()) {
        return Json::object();
    }
    Result<Json, std::string> parsed = parseJson(text);
    if (!parsed) {
        return Json::object();
    }
    return std::move(parsed).value();
}

std::optional<std::string> accountServiceMessage(const Json& body) {
    // The first usable form wins: a non-empty string, then the first element of an array, then the
    // nested error text. For example, {"message": ["a", "b"]} gives "a", while {"message": ""}
    // goes on to look at "error".
    const Json* message = jsonMember(body, "message");
    if (std::optional<std::string> text = nonEmptyString(message)) {
        return text;
    }
    if (jsonIsArray(message) && !message->empty()) {
        if (std::optional<std::string> text = nonEmptyString(&message->front())) {
            return text;
        }
    }
    const Json* error = jsonMember(body, "error");
    if (jsonIsObject(error)) {
        const Json* inner = jsonMember(*error, "message");
        if (jsonIsObject(inner)) {
            return nonEmptyString(jsonMember(*inner, kLocaleZhCN));
        }
    }
    return std::nullopt;
}

Json accountPayload(Json body) {
    // Unwraps only when both members are there: {"ok": true, "data": [1]} gives [1], but {"ok":
    // true} alone or "ok": false returns the whole body.
    if (jsonBool(body, "ok") == true && body.contains("data")) {
        return std::move(body["data"]);
    }
    return body;
}

std::string accountRequestUrl(std::string_view baseUrl, std::string_view path) {
    std::string url = trimText(baseUrl);
    // Drops every trailing slash and adds none, so `path` must begin with its own: "base//" and
    // "/api/x" give "base/api/x".
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    url.append(path);
    return url;
}

void accountJsonRequest(const AccountTransport& transport, const HubSettings& settings,
                        std::string path, HttpMethod method, std::optional<Json> body,
                        bool tokenRequired, AccountJsonDone done) {
    Result<HttpRequest, AccountServiceError> prepared = prepare(settings, path, tokenRequired);
    if (!prepared) {
        // `done` is moved only on this returning branch, so it is still intact for the send below.
        failLater(transport, std::move(done), std::move(prepared).error());
        return;
    }
    HttpRequest request = std::move(prepared).value();
    request.method = method;
    // A redirect would send the body (a password, for sign-in and registration) on to an
    // address the hub never chose: a POST to the account service takes the answer as it is.
    request.followRedirects = method != HttpMethod::Post;
    // Without a body, neither the content type nor a request body is set.
    if (body) {
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = RawBody{toJsonText(*body), "application/json"};
    }
    sendJsonShaped(transport, std::move(request), std::move(done));
}

void accountMultipartRequest(const AccountTransport& transport, const HubSettings& settings,
                             std::string path, FormBody form, AccountJsonDone done) {
    Result<HttpRequest, AccountServiceError> prepared = prepare(settings, path, true);
    if (!prepared) {
        failLater(transport, std::move(done), std::move(prepared).error());
        return;
    }
    HttpRequest request = std::move(prepared).value();
    request.method = HttpMethod::Post;
    request.followRedirects = false;  // as for JSON posts: the form goes nowhere else
    // No Content-Type header is added here, unlike for JSON, since a multipart type has to name
    // the boundary used when the form is encoded.
    request.body = std::move(form);
    sendJsonShaped(transport, std::move(request), std::move(done));
}

void accountAttachmentRequest(const AccountTransport& transport, const HubSettings& settings,
                              std::string path, AccountAttachmentDone done) {
    Result<HttpRequest, AccountServiceError> prepared = prepare(settings, path, true);
    if (!prepared) {
        failLater(transport, std::move(done), std::move(prepared).error());
        return;
    }
    HttpRequest request = std::move(prepared).value();
    request.method = HttpMethod::Get;
    // Attachments have their own size limit, and no Accept header for JSON is set because a
    // successful answer is a file.
    request.maxBodyBytes = kMaxAccountAttachmentBytes;
    HttpHandlers handlers;
    handlers.onDone = [done = std::move(done)](HttpResult result) {
        if (!result) {
            done(fail(transportFailure(result.error())));
            return;
        }
        // A non-const reference, so that the body can be moved out below instead of copied.
        HttpResponse& response = *result;
        if (!isSuccessStatus(response.status())) {
            Json body = accountAnswerBody(response.body);
            if (std::optional<std::string> message = accountServiceMessage(body)) {
                done(fail(AccountFailure(accountServiceMessageError(*message, response.status()))));
            } else {
                done(fail(AccountFailure(accountAttachmentStatusError(response.status()))));
            }
            return;
        }
        // The content type is handed on as the service declared it; checking that it is an
        // acceptable image is left to the receiver.
        done(AccountAttachmentData{std::move(response.body), response.contentType()});
    };
    transport.http.start(std::move(request), std::move(handlers));
}

}  // namespace kl
