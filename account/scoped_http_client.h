#pragma once

// An HttpClient that forwards to another and cancels every request still running through it
// when it is destroyed. An owner whose handlers refer to itself routes its requests through
// one, so that no handler of a request runs after the owner is gone, however long the client
// underneath lives.

#include <set>

#include "platform/http.h"

namespace kl {

class ScopedHttpClient final : public HttpClient {
public:
    explicit ScopedHttpClient(HttpClient& client) : m_client(client) {}
    ~ScopedHttpClient() override;
    ScopedHttpClient(const ScopedHttpClient&) = delete;
    ScopedHttpClient& operator=(const ScopedHttpClient&) = delete;

    HttpRequestId start(HttpRequest request, HttpHandlers handlers) override;
    void cancel(HttpRequestId id) override;

    std::size_t running() const { return m_running.size(); }

private:
    HttpClient& m_client;
    std::set<HttpRequestId> m_running;
};

}  // namespace kl
