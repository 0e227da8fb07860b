#pragma once

// The HTTP port: GET and POST over http and https, answered on the loop thread.
//
// A request is started with HttpClient::start() and ends with exactly one call of its
// `onDone` handler on the loop thread (unless it was cancelled or the client shut down
// first, in which case no handler of that request runs any more). Nothing is cached in
// either direction: requests carry "Cache-Control: no-cache" and "Pragma: no-cache", and
// answers are never stored.
//
// Bodies arrive chunk by chunk. By default the client collects them into
// HttpResponse::body. A caller that handles large bodies (a package download) sets
// `onChunk` instead: each chunk is handed to it on the network worker thread together
// with the running total, nothing is kept in memory, and the loop thread only sees
// coalesced progress (at most one progress task queued per request, carrying the newest
// total).
//
// Only http and https URLs are fetched, redirects included; any other scheme fails the
// same way as a request that got no answer. A redirect from an https address to an http one
// is never followed (the request fails as unanswered), so a secure request cannot be
// downgraded on the way. TLS certificates and host names are always verified.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace kl {

struct HttpHeader {
    std::string name;
    std::string value;
    bool operator==(const HttpHeader&) const = default;
};

enum class HttpMethod { Get, Post };

// A request body of raw bytes (JSON text, say) with its content type.
struct RawBody {
    std::string bytes;
    std::string contentType;
};

// One part of a multipart/form-data body. A part with a file name is sent as a file with
// its content type (application/octet-stream when empty); a part without one is a plain
// text field.
struct FormPart {
    std::string name;
    std::string data;
    std::optional<std::string> fileName;
    std::string contentType;
};

// Parts are sent in the order given; the client picks the boundary and sets the
// multipart Content-Type header itself.
using FormBody = std::vector<FormPart>;

using HttpBody = std::variant<std::monostate, RawBody, FormBody>;

// Limits that keep a dead or stalled server from holding a request forever.
struct HttpTimeouts {
    // Establishing the connection (name resolution, TCP and TLS handshakes).
    std::chrono::milliseconds connect{15'000};
    // Once connected, a transfer that moves fewer than lowSpeedBytesPerSecond for the
    // whole lowSpeedWindow fails. With the defaults, a server that sends nothing at all
    // for 30 seconds (before or during the body) ends the request. The speed is averaged
    // over the last few seconds, so a stall right after a burst of data is noticed up to
    // about five seconds later than the window says.
    std::uint32_t lowSpeedBytesPerSecond = 1;
    std::chrono::seconds lowSpeedWindow{30};
    // Whole request; zero means no overall limit (a slow but moving download may take as
    // long as it needs).
    std::chrono::milliseconds total{0};
};

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    // Sent in order. A header of the same name as one the client adds itself
    // (Cache-Control, Pragma, Content-Type of a raw body) replaces the client's.
    std::vector<HttpHeader> headers;
    // Ignored for GET.
    HttpBody body;
    // The request fails with BodyTooLarge once the (decoded) body grows past this many
    // bytes; zero means no cap.
    std::uint64_t maxBodyBytes = 0;
    // Follow redirects (3xx answers with a Location). When false, a redirect is the answer.
    bool followRedirects = true;
    // Ask for compressed bodies and hand over the decoded bytes. When false, the request
    // asks for the body as it is stored ("Accept-Encoding: identity") and the bytes are
    // handed over exactly as they arrive, never expanded: a package's size and digest are
    // those of the bytes on the wire.
    bool decodeContent = true;
    HttpTimeouts timeouts;
    // The most body bytes per second this transfer may receive; zero means no limit. A
    // running transfer's limit can be changed with HttpClient::setReceiveLimit.
    std::uint64_t maxReceiveBytesPerSecond = 0;
};

// The status line and headers of the final answer (after redirects).
struct HttpResponseHead {
    int status = 0;
    std::string contentType;
    std::vector<HttpHeader> headers;
    // The declared length of the decoded body, when the server declared one and did not
    // compress the body.
    std::optional<std::uint64_t> contentLength;

    // The first header of that name (compared without regard to case), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
    HttpResponseHead head;
    // The whole body, unless the request handed its chunks to onChunk.
    std::string body;
    // Body bytes received (also when they went to onChunk).
    std::uint64_t bodyBytes = 0;
    // The address that answered, after redirects.
    std::string finalUrl;

    int status() const { return head.status; }
    const std::string& contentType() const { return head.contentType; }
};

enum class HttpErrorKind {
    // No answer arrived: connection refused or reset, name resolution, TLS failure, a
    // time-out before the status line, a refused URL or scheme.
    NoResponse,
    // An answer started (status known) but its body broke off or stalled.
    BodyInterrupted,
    // The body grew past the request's maxBodyBytes.
    BodyTooLarge,
    // The request's onChunk handler refused a chunk.
    Aborted,
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::NoResponse;
    // A short English description (curl's own wording for network failures).
    std::string message;
    // The status of the answer when one arrived; 0 for NoResponse.
    int status = 0;
};

using HttpResult = Result<HttpResponse, HttpError>;

std::string_view httpErrorKindName(HttpErrorKind kind);

// Header names compare without regard to ASCII case.
bool httpHeaderNameEquals(std::string_view a, std::string_view b);

struct HttpProgress {
    std::uint64_t receivedBytes = 0;
    // From HttpResponseHead::contentLength.
    std::optional<std::uint64_t> expectedBytes;
};

struct HttpHandlers {
    // Network worker thread, optional. Called for every body chunk with the head of the
    // answer and the running total including this chunk. Returning a failure aborts the
    // request with HttpErrorKind::Aborted and that text. When set, the body is not kept.
    // It is destroyed on the worker thread, before onDone is queued, so a consumer that
    // writes a file can close it in its destructor and onDone finds the file complete.
    std::function<Status<std::string>(const HttpResponseHead& head, std::string_view chunk,
                                      std::uint64_t total)>
        onChunk;
    // Loop thread, optional: coalesced progress while the body arrives.
    std::function<void(const HttpProgress&)> onProgress;
    // Loop thread: the outcome, once. An answer with any status (404, 503, …) is a
    // success here; only a missing or broken answer is an error.
    std::function<void(HttpResult)> onDone;
};

using HttpRequestId = std::uint64_t;

class HttpClient {
public:
    virtual ~HttpClient() = default;

    // Starts a request. Loop thread only. The handlers run later, never inside start().
    virtual HttpRequestId start(HttpRequest request, HttpHandlers handlers) = 0;

    // Stops a request; after this returns none of its loop-thread handlers runs. Unknown
    // or finished ids are ignored. Loop thread only.
    virtual void cancel(HttpRequestId id) = 0;

    // Changes the receive limit of a running request (zero: none), from its next read on.
    // Unknown or finished ids are ignored. Loop thread only. A client that cannot limit a
    // transfer ignores it.
    virtual void setReceiveLimit(HttpRequestId id, std::uint64_t bytesPerSecond) {
        (void)id;
        (void)bytesPerSecond;
    }
};

}  // namespace kl
