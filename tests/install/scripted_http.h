#pragma once

// An HttpClient for pipeline tests that answers every request by itself, in start order,
// from a script of answers: a body in chunks (handed to onChunk, with a progress report after
// each), an error status, no answer at all, or a body that breaks off. Handlers run through
// the loop, as with the real client.

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.h"
#include "platform/loop.h"

namespace kl::testing {

struct ScriptedAnswer {
    int status = 200;
    std::string body;
    std::size_t chunks = 1;
    bool noResponse = false;
    // The body stops after this many bytes and the transfer fails.
    std::optional<std::size_t> cutAfter;

    static ScriptedAnswer ok(std::string body, std::size_t chunks = 1) {
        return {200, std::move(body), chunks, false, std::nullopt};
    }
    static ScriptedAnswer error(int code) {
        return {code, "{\"error\":\"not here\"}", 1, false, std::nullopt};
    }
    static ScriptedAnswer refused() { return {0, "", 1, true, std::nullopt}; }
    static ScriptedAnswer cut(std::string body, std::size_t after) {
        return {200, std::move(body), 2, false, after};
    }
};

class ScriptedHttpClient final : public HttpClient {
public:
    explicit ScriptedHttpClient(Loop& loop) : m_loop(loop) {}

    std::deque<ScriptedAnswer> script;
    std::vector<HttpRequest> requests;

    HttpRequestId start(HttpRequest request, HttpHandlers handlers) override {
        requests.push_back(request);
        ScriptedAnswer answer =
            script.empty() ? ScriptedAnswer::error(404) : std::move(script.front());
        if (!script.empty()) {
            script.pop_front();
        }
        m_loop.post([answer = std::move(answer), handlers = std::move(handlers)]() mutable {
            deliver(answer, handlers);
        });
        return m_nextId++;
    }
    void cancel(HttpRequestId) override {}

private:
    static void deliver(const ScriptedAnswer& answer, HttpHandlers& handlers) {
        if (answer.noResponse) {
            handlers.onDone(fail(HttpError{HttpErrorKind::NoResponse, "Connection refused", 0}));
            return;
        }
        HttpResponseHead head;
        head.status = answer.status;
        std::string_view body = answer.body;
        if (answer.cutAfter) {
            body = body.substr(0, *answer.cutAfter);
        }
        std::size_t piece = std::max<std::size_t>(
            1, (body.size() + answer.chunks - 1) / std::max<std::size_t>(1, answer.chunks));
        std::uint64_t total = 0;
        for (std::size_t at = 0; at < body.size(); at += piece) {
            std::string_view chunk = body.substr(at, piece);
            total += chunk.size();
            if (handlers.onChunk) {
                Status<std::string> accepted = handlers.onChunk(head, chunk, total);
                if (!accepted) {
                    handlers.onDone(
                        fail(HttpError{HttpErrorKind::Aborted, accepted.error(), answer.status}));
                    return;
                }
            }
            if (handlers.onProgress) {
                handlers.onProgress(HttpProgress{total, std::nullopt});
            }
        }
        handlers.onChunk = nullptr;
        if (answer.cutAfter) {
            handlers.onDone(fail(HttpError{HttpErrorKind::BodyInterrupted,
                                           "transfer closed with outstanding read data remaining",
                                           answer.status}));
            return;
        }
        HttpResponse response;
        response.head = head;
        response.bodyBytes = total;
        handlers.onDone(std::move(response));
    }

    Loop& m_loop;
    HttpRequestId m_nextId = 1;
};

}  // namespace kl::testing
