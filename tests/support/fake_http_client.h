#pragma once

// An HttpClient for unit tests: it records every request and answers only when the test
// says so, through the loop, as the real client does.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/http.h"
#include "platform/loop.h"

namespace kl::test {

class FakeHttpClient final : public HttpClient {
public:
    struct Started {
        HttpRequestId id;
        HttpRequest request;
        HttpHandlers handlers;
        bool cancelled = false;
    };

    explicit FakeHttpClient(Loop& loop) : m_loop(loop) {}

    HttpRequestId start(HttpRequest request, HttpHandlers handlers) override {
        HttpRequestId id = m_nextId++;
        m_started.push_back(Started{id, std::move(request), std::move(handlers)});
        return id;
    }
    void cancel(HttpRequestId id) override {
        for (Started& s : m_started) {
            if (s.id == id) {
                s.cancelled = true;
            }
        }
    }

    void setReceiveLimit(HttpRequestId id, std::uint64_t bytesPerSecond) override {
        m_limits.emplace_back(id, bytesPerSecond);
    }

    const std::vector<Started>& started() const { return m_started; }
    // Every setReceiveLimit call, in order: (request id, bytes per second).
    const std::vector<std::pair<HttpRequestId, std::uint64_t>>& limits() const { return m_limits; }

    // Posts the outcome of request number `index` (in start order) to the loop. A request that
    // takes its body chunk by chunk (onChunk) is handed the body as one chunk first, and gets
    // an answer without it, as from the real client.
    void answer(std::size_t index, HttpResult result) {
        HttpHandlers handlers = m_started.at(index).handlers;
        m_loop.post([handlers = std::move(handlers), result = std::move(result)]() mutable {
            if (result && handlers.onChunk) {
                std::string body = std::exchange(result->body, std::string());
                Status<std::string> accepted =
                    handlers.onChunk(result->head, body, static_cast<std::uint64_t>(body.size()));
                handlers.onChunk = nullptr;
                if (!accepted) {
                    handlers.onDone(fail(
                        HttpError{HttpErrorKind::Aborted, accepted.error(), result->status()}));
                    return;
                }
                result->bodyBytes = body.size();
            }
            handlers.onDone(std::move(result));
        });
    }

    static HttpResponse response(int status, std::string body) {
        HttpResponse r;
        r.head.status = status;
        r.head.contentType = "application/json";
        r.bodyBytes = body.size();
        r.body = std::move(body);
        return r;
    }

private:
    Loop& m_loop;
    HttpRequestId m_nextId = 1;
    std::vector<Started> m_started;
    std::vector<std::pair<HttpRequestId, std::uint64_t>> m_limits;
};

}  // namespace kl::test
