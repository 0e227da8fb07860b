#include "account/scoped_http_client.h"

#include <memory>
#include <utility>

namespace kl {

ScopedHttpClient::~ScopedHttpClient() {
    for (HttpRequestId id : m_running) {
        m_client.cancel(id);
    }
}

HttpRequestId ScopedHttpClient::start(HttpRequest request, HttpHandlers handlers) {
    // The id is known only once start() returns; handlers never run inside start(), so the
    // shared cell is filled before the first handler can read it.
    auto id = std::make_shared<HttpRequestId>(0);
    auto done = std::move(handlers.onDone);
    handlers.onDone = [this, id, done = std::move(done)](HttpResult result) {
        m_running.erase(*id);
        if (done) {
            done(std::move(result));
        }
    };
    *id = m_client.start(std::move(request), std::move(handlers));
    m_running.insert(*id);
    return *id;
}

void ScopedHttpClient::cancel(HttpRequestId id) {
    m_running.erase(id);
    m_client.cancel(id);
}

}  // namespace kl
