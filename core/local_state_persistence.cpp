#include "core/local_state_persistence.h"

#include <algorithm>
#include <exception>

#include "platform/clock.h"
#include "platform/host_bridge.h"
#include "platform/secret_store.h"

namespace kl {

namespace {

constexpr const char* kReadCommand = "read_local_state";
constexpr const char* kWriteCommand = "write_local_state";

std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

LocalStatePersistence::LocalStatePersistence(LocalStatePorts ports)
    : m_ports(std::move(ports)), m_keyValues(m_ports.keyValues, m_ports.warn) {}

LocalStatePersistence::~LocalStatePersistence() {
    m_lifetime.end();
    if (m_timer) {
        m_ports.loop.cancel(*m_timer);
    }
}

// ---------------------------------------------------------------------------------------
// Loading

void LocalStatePersistence::load(LoadDone done) {
    LifetimeToken life = m_lifetime.token();
    if (m_ports.host != nullptr) {
        m_ports.host->call(kReadCommand, Json::object(),
                           [this, life, done = std::move(done)](HostBridge::Reply reply) mutable {
                               if (!life.alive()) {
                                   return;
                               }
                               if (!reply) {
                                   m_ports.warn(kWarnHostReadFailed, reply.error());
                                   continueLoad(m_keyValues.read(kLocalStateKey), std::move(done));
                                   return;
                               }
                               // The host answered: its answer is the stored text, even when
                               // it is nothing.
                               std::optional<std::string> text;
                               if (reply->is_string()) {
                                   text = reply->get<std::string>();
                               }
                               continueLoad(std::move(text), std::move(done));
                           });
        return;
    }
    m_ports.loop.post([this, life, done = std::move(done)]() mutable {
        if (!!life.alive()) {
            continueLoad(m_keyValues.read(kLocalStateKey), std::move(done));
        }
    });
}

void LocalStatePersistence::continueLoad(std::optional<std::string> text, LoadDone done) {
    try {
        if (!text || text->empty()) {
            done(std::nullopt);
            return;
        }
        Result<Json, std::string> parsed = parseJson(*text);
        text.reset();
        if (!parsed) {
            m_ports.warn(kWarnParseFailed, parsed.error());
            done(std::nullopt);
            return;
        }
        if (m_ports.secrets != nullptr && documentRemembersPassword(*parsed)) {
            LifetimeToken life = m_lifetime.token();
            auto shared = std::make_shared<Json>(std::move(parsed).value());
            m_ports.secrets->lookup([this, life, shared, done = std::move(done)](
                                        SecretStore::LookupReply reply) mutable {
                if (!life.alive()) {
                    return;
                }
                std::optional<std::string> protectedPassword;
                if (reply) {
                    protectedPassword = *reply;
                    m_protectedPassword = reply->value_or("");
                } else {
                    m_ports.warn(kWarnPasswordLookupFailed, reply.error());
                }
                finishLoad(*shared, protectedPassword, std::move(done));
            });
            return;
        }
        finishLoad(*parsed, std::nullopt, std::move(done));
    } catch (...) {
        m_ports.warn(kWarnLoadFailed, describe(std::current_exception()));
        done(std::nullopt);
    }
}

void LocalStatePersistence::finishLoad(const Json& parsed,
                                       const std::optional<std::string>& protectedPassword,
                                       LoadDone done) {
    std::optional<LocalStateDocument> document;
    try {
        document = sanitizeLocalState(parsed, m_ports.config, m_ports.clock, protectedPassword);
    } catch (...) {
        m_ports.warn(kWarnLoadFailed, describe(std::current_exception()));
        document.reset();
    }
    done(std::move(document));
}

// ---------------------------------------------------------------------------------------
// Saving

void LocalStatePersistence::save(const LocalStateDocument& document) {
    ++m_writeCount;
    std::string text;
    try {
        text = localStateText(document);
    } catch (...) {
        m_ports.warn(kWarnSaveFailed, describe(std::current_exception()));
        return;
    }

    const std::string& locale = document.settings.locale;
    if (m_lastLocaleWritten != locale && m_keyValues.write(kLocaleKey, locale)) {
        m_lastLocaleWritten = locale;
    }

    syncProtectedPassword(document.settings.rememberedLoginPassword);

    if (m_ports.host == nullptr) {
        m_keyValues.write(kLocalStateKey, text);
        return;
    }
    Json args = Json::object();
    args["payload"] = text;
    ++m_hostWritesInFlight;
    operationStarted();
    LifetimeToken life = m_lifetime.token();
    m_ports.host->call(kWriteCommand, std::move(args),
                       [this, life, text = std::move(text)](HostBridge::Reply reply) {
                           if (!life.alive()) {
                               return;
                           }
                           --m_hostWritesInFlight;
                           if (!reply) {
                               m_ports.warn(kWarnHostWriteFailed, reply.error());
                               m_keyValues.write(kLocalStateKey, text);
                           }
                           operationEnded();
                           scheduleWrite();
                       });
}

void LocalStatePersistence::syncProtectedPassword(const std::string& password) {
    if (m_protectedPassword == password) {
        return;
    }
    m_protectedPassword = password;
    if (m_ports.secrets == nullptr) {
        if (!password.empty()) {
            m_ports.warn(kWarnPasswordNotProtected, "no secret service is available");
        }
        return;
    }
    LifetimeToken life = m_lifetime.token();
    operationStarted();
    auto ended = [this, life](std::string_view warning, SecretStore::WriteReply reply) {
        if (!life.alive()) {
            return;
        }
        if (!reply) {
            m_ports.warn(warning, reply.error());
        }
        operationEnded();
    };
    if (password.empty()) {
        m_ports.secrets->clear([ended](SecretStore::WriteReply reply) {
            ended(kWarnPasswordClearFailed, std::move(reply));
        });
    } else {
        m_ports.secrets->store(password, [ended](SecretStore::WriteReply reply) {
            ended(kWarnPasswordNotProtected, std::move(reply));
        });
    }
}

// ---------------------------------------------------------------------------------------
// Coalescing

void LocalStatePersistence::setComposer(Composer compose) {
    m_compose = std::move(compose);
}

void LocalStatePersistence::requestSave() {
    m_dirty = true;
    scheduleWrite();
}

void LocalStatePersistence::scheduleWrite() {
    if (!m_dirty || m_writeScheduled || m_hostWritesInFlight > 0) {
        return;
    }
    m_writeScheduled = true;
    std::uint64_t token = ++m_scheduleToken;
    LifetimeToken life = m_lifetime.token();
    auto fire = [this, life, token] {
        if (!life.alive() || token != m_scheduleToken) {
            return;
        }
        m_timer.reset();
        writeNow();
    };
    std::int64_t now = m_ports.clock.nowMs();
    std::int64_t interval = kSaveInterval.count();
    std::int64_t wait = m_lastWriteMs ? interval - (now - *m_lastWriteMs) : 0;
    if (wait <= 0) {
        m_ports.loop.post(fire);
    } else {
        // A clock set back must not postpone saving by more than one interval.
        m_timer = m_ports.loop.runAfter(std::chrono::milliseconds(std::min(wait, interval)), fire);
    }
}

void LocalStatePersistence::writeNow() {
    m_writeScheduled = false;
    if (!m_dirty || !m_compose) {
        return;
    }
    m_dirty = false;
    m_lastWriteMs = m_ports.clock.nowMs();
    LocalStateDocument document;
    try {
        document = m_compose();
    } catch (...) {
        m_ports.warn(kWarnSaveFailed, describe(std::current_exception()));
        return;
    }
    save(document);
}

void LocalStatePersistence::flush(std::function<void()> done) {
    if (m_dirty) {
        // Supersede the scheduled write; the host applies writes in order, so writing now
        // while an earlier write is in flight keeps the newest document last.
        ++m_scheduleToken;
        if (m_timer) {
            m_ports.loop.cancel(*m_timer);
            m_timer.reset();
        }
        writeNow();
    }
    if (!done) {
        return;
    }
    if (m_outstanding == 0) {
        done();
        return;
    }
    m_flushWaiters.push_back(std::move(done));
}

void LocalStatePersistence::operationEnded() {
    --m_outstanding;
    if (m_outstanding == 0 && !m_flushWaiters.empty()) {
        std::vector<std::function<void()>> waiters;
        waiters.swap(m_flushWaiters);
        for (auto& waiter : waiters) {
            waiter();
        }
    }
}

}  // namespace kl
