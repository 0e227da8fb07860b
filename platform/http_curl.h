#pragma once

// HttpClient on libcurl's multi interface. One worker thread runs every transfer; all
// loop-thread handlers are posted to the Loop given at construction.
//
// Lifetime: create and destroy the client on the loop thread, and destroy it before the
// loop. Destruction (or shutdown()) aborts the requests in flight, joins the worker and
// turns every task the client already posted into a no-op, so no handler runs after it
// and nothing is posted into a loop that is gone.

#include <memory>
#include <string>

#include "platform/http.h"
#include "platform/loop.h"

namespace kl {

struct CurlHttpOptions {
    // A PEM file of the certificate authorities to trust instead of the system's (tests run
    // TLS servers of their own); empty: the system's store. Verification stays on either way.
    std::string caFile;
};

class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(Loop& loop, CurlHttpOptions options = {});
    ~CurlHttpClient() override;

    CurlHttpClient(const CurlHttpClient&) = delete;
    CurlHttpClient& operator=(const CurlHttpClient&) = delete;

    HttpRequestId start(HttpRequest request, HttpHandlers handlers) override;
    void cancel(HttpRequestId id) override;
    void setReceiveLimit(HttpRequestId id, std::uint64_t bytesPerSecond) override;

    // Aborts every request in flight and stops the worker; no handler runs after it.
    // Idempotent. Requests started afterwards are dropped without any handler running.
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace kl
