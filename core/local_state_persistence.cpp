/*
 * Loads the local state from the host or the key/value store and later writes it back, merging
 * many change requests into few writes. A load passes its callback along from load through
 * hostAnswered or loadKeyValueCopy to finishLoad and sanitizeAndEnd, with a detour through
 * setAsideStoredDocument when the host's text is unusable. A change goes from requestSave through
 * scheduleWrite and writeNow to save. What loading finds out, such as blocked host writes or a
 * password that must be left alone, is kept in flags that save obeys, so a load should end before
 * the first save. Asynchronous replies check a lifetime token before they touch the object.
 */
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
constexpr const char* kSetAsideCommand = "set_aside_local_state";

// std::rethrow_exception needs a non-null pointer. The callers meet this by passing
// std::current_exception() from inside a catch block.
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

// m_keyValues is built from m_ports because the parameter has already been moved from. Members are
// initialised in declaration order, so m_ports has to be declared before m_keyValues.
LocalStatePersistence::LocalStatePersistence(LocalStatePorts ports)
    : m_ports(std::move(ports)), m_keyValues(m_ports.keyValues, m_ports.warn) {}

LocalStatePersistence::~LocalStatePersistence() {
    // Replies and posted tasks that are still on their way are not cancelled here. Ending the
    // lifetime makes them return before they use `this`.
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
                               if (life.alive()) {
                                   hostAnswered(std::move(reply), std::move(done));
                               }
                           });
        return;
    }
    // Without a host the work is posted instead of done at once, so the callback runs from the
    // loop and not inside load.
    m_ports.loop.post([this, life, done = std::move(done)]() mutable {
        if (life.alive()) {
            loadKeyValueCopy(std::move(done));
        }
    });
}

std::optional<Json> LocalStatePersistence::usableDocument(const std::optional<std::string>& text,
                                                          bool warnWhenNotJson) const {
    // Missing text, text that is not JSON and JSON that fails isUsableLocalState all give nullopt,
    // and only the second can log a warning. The caller turns that off where the copy is merely
    // compared with a good host document.
    if (!text || text->empty()) {
        return std::nullopt;
    }
    Result<Json, std::string> parsed = parseJson(*text);
    if (!parsed) {
        if (warnWhenNotJson) {
            m_ports.warn(kWarnParseFailed, parsed.error());
        }
        return std::nullopt;
    }
    if (!isUsableLocalState(*parsed)) {
        return std::nullopt;
    }
    return std::move(parsed).value();
}

void LocalStatePersistence::hostAnswered(HostBridge::Reply reply, LoadDone done) {
    try {
        if (!reply) {
            // The file is there but cannot be read: it is kept before anything is written.
            m_ports.warn(kWarnHostReadFailed, reply.error());
            setAsideStoredDocument(std::move(done));
            return;
        }
        // The host's answer is the stored text; nothing (no file) or an empty file is no
        // document, and there is nothing to keep.
        if (!reply->is_string() || reply->get_ref<const std::string&>().empty()) {
            done(std::nullopt);
            return;
        }
        std::optional<Json> stored =
            usableDocument(reply->get_ref<const std::string&>(), /*warnWhenNotJson=*/true);
        // There was text, but no usable document in it. It has to be moved aside before this run
        // saves, since a save would replace it.
        if (!stored) {
            setAsideStoredDocument(std::move(done));
            return;
        }
        // A copy that went to the key/value store because the host refused to write it is
        // newer than the file: the last change the user made is in it.
        std::optional<Json> copy =
            usableDocument(m_keyValues.read(kLocalStateKey), /*warnWhenNotJson=*/false);
        // If the file was written at 10:00 and the copy at 10:05, the copy is loaded. On equal
        // times, or when either time cannot be read, the file wins.
        if (copy && writtenAfter(*copy, *stored)) {
            m_keyValueCopyStored = true;  // removed once the host holds a newer document
            stored.reset();
            finishLoad(std::move(*copy), std::move(done));
            return;
        }
        finishLoad(std::move(*stored), std::move(done));
    } catch (...) {
        m_ports.warn(kWarnLoadFailed, describe(std::current_exception()));
        done(std::nullopt);
    }
}

void LocalStatePersistence::setAsideStoredDocument(LoadDone done) {
    // What protected storage holds belongs to a document this run cannot read: it stays.
    m_leaveProtectedStorage = true;
    LifetimeToken life = m_lifetime.token();
    m_ports.host->call(kSetAsideCommand, Json::object(),
                       [this, life, done = std::move(done)](HostBridge::Reply reply) mutable {
                           if (!life.alive()) {
                               return;
                           }
                           if (!reply) {
                               // Writing now would replace the file: this run keeps its
                               // document in the key/value store instead.
                               m_hostWritesBlocked = true;
                               m_ports.warn(kWarnUnusableDocumentNotKept, reply.error());
                           } else if (reply->is_string()) {
                               // A successful reply that is not a string names no place, so
                               // nothing is logged. Host writes stay allowed in either case.
                               m_ports.warn(kWarnUnusableDocumentKept,
                                            reply->get_ref<const std::string&>());
                           }
                           // Loading goes on only after the host has answered, so
                           // m_hostWritesBlocked is settled before `done` can lead to a first
                           // save.
                           loadKeyValueCopy(std::move(done));
                       });
}

void LocalStatePersistence::loadKeyValueCopy(LoadDone done) {
    try {
        std::optional<Json> copy =
            usableDocument(m_keyValues.read(kLocalStateKey), /*warnWhenNotJson=*/true);
        if (!copy) {
            done(std::nullopt);
            return;
        }
        finishLoad(std::move(*copy), std::move(done));
    } catch (...) {
        m_ports.warn(kWarnLoadFailed, describe(std::current_exception()));
        done(std::nullopt);
    }
}

void LocalStatePersistence::finishLoad(Json parsed, LoadDone done) {
    if (m_ports.secrets == nullptr || !documentRemembersPassword(parsed)) {
        sanitizeAndEnd(parsed, std::nullopt, false, std::move(done));
        return;
    }
    LifetimeToken life = m_lifetime.token();
    // The lookup answers later, when this function has returned. The shared pointer keeps the
    // document alive for the callback, which passes it on by reference.
    auto shared = std::make_shared<Json>(std::move(parsed));
    m_ports.secrets->lookup(
        [this, life, shared, done = std::move(done)](SecretStore::LookupReply reply) mutable {
            if (!life.alive()) {
                return;
            }
            if (!reply) {
                // Unknown is not absent: protected storage keeps what it holds until a lookup
                // has answered.
                m_ports.warn(kWarnPasswordLookupFailed, reply.error());
                m_leaveProtectedStorage = true;
                sanitizeAndEnd(*shared, std::nullopt, true, std::move(done));
                return;
            }
            // This records what protected storage holds, with no entry counting as an empty
            // password. syncProtectedPassword compares against it, so saving the same password
            // again causes no write.
            m_protectedPassword = reply->value_or("");
            sanitizeAndEnd(*shared, *reply, false, std::move(done));
        });
}

void LocalStatePersistence::sanitizeAndEnd(const Json& parsed,
                                           const std::optional<std::string>& protectedPassword,
                                           bool protectedUnreadable, LoadDone done) {
    std::optional<LocalStateDocument> document;
    try {
        document = sanitizeLocalState(parsed, m_ports.config, m_ports.clock, protectedPassword,
                                      protectedUnreadable);
    } catch (...) {
        m_ports.warn(kWarnLoadFailed, describe(std::current_exception()));
        document.reset();
    }
    // The callback runs outside the try block, so an exception it throws is not taken for a load
    // failure, and a failure to sanitize still ends the load with nullopt.
    done(std::move(document));
}

// ---------------------------------------------------------------------------------------
// Saving

void LocalStatePersistence::save(const LocalStateDocument& document) {
    ++m_writeCount;
    std::string text;
    try {
        // The text is made before anything is stored, so a document that cannot be serialized
        // changes neither the locale key nor protected storage.
        text = localStateText(document);
    } catch (...) {
        m_ports.warn(kWarnSaveFailed, describe(std::current_exception()));
        return;
    }

    const std::string& locale = document.settings.locale;
    // An unchanged locale is not written again. It is noted as written only on success, so a
    // failed write is tried again by the next save.
    if (m_lastLocaleWritten != locale && m_keyValues.write(kLocaleKey, locale)) {
        m_lastLocaleWritten = locale;
    }

    // This comes before the branches below because the password has to be handled wherever the
    // document goes: to the host or to the key/value store.
    syncProtectedPassword(document.settings.rememberedLoginPassword);

    if (m_ports.host == nullptr) {
        m_keyValues.write(kLocalStateKey, text);
        return;
    }
    if (m_hostWritesBlocked) {
        // The write stands on the left of ||, so it is attempted even when the flag is already
        // set. A failed attempt does not clear the flag, because an earlier copy may still be
        // there.
        m_keyValueCopyStored = m_keyValues.write(kLocalStateKey, text) || m_keyValueCopyStored;
        return;
    }
    Json args = Json::object();
    args["payload"] = text;
    // Two counts start here: this one holds back scheduleWrite while the host is busy, and
    // operationStarted pairs with operationEnded, which releases the callers of flush.
    ++m_hostWritesInFlight;
    operationStarted();
    LifetimeToken life = m_lifetime.token();
    m_ports.host->call(kWriteCommand, std::move(args),
                       [this, life, text = std::move(text)](HostBridge::Reply reply) {
                           if (!life.alive()) {
                               return;
                           }
                           // The count has to drop before scheduleWrite is called below, which
                           // would otherwise see a write in flight and return.
                           --m_hostWritesInFlight;
                           if (!reply) {
                               m_ports.warn(kWarnHostWriteFailed, reply.error());
                               // The next start prefers this copy while it is newer than
                               // the host's file.
                               if (m_keyValues.write(kLocalStateKey, text)) {
                                   m_keyValueCopyStored = true;
                               }
                           } else if (m_keyValueCopyStored) {
                               // The file is the newest document again; an older copy left
                               // beside it could only mislead a later start.
                               if (m_keyValues.write(kLocalStateKey, "")) {
                                   // The flag is cleared only after the copy was overwritten. If
                                   // that fails, the next successful host write tries again.
                                   m_keyValueCopyStored = false;
                               }
                           }
                           operationEnded();
                           // Changes requested during the write only set the dirty mark; this call
                           // gives them their own write.
                           scheduleWrite();
                       });
}

void LocalStatePersistence::syncProtectedPassword(const std::string& password) {
    if (m_protectedPassword == password) {
        return;
    }
    if (m_leaveProtectedStorage) {
        // Nothing this run knows replaces what is stored, unless the user gave a new
        // password to remember.
        if (password.empty()) {
            // After a failed lookup the saves carry an empty password, and they end here without
            // clearing the stored one. The first non-empty password lifts the protection, and from
            // then on an empty one clears storage as usual.
            return;
        }
        m_leaveProtectedStorage = false;
    }
    // The value is noted when the request is made, not when it is answered. Later saves with the
    // same password therefore send nothing and do not repeat the warning, even if this request
    // fails.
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

void LocalStatePersistence::requestSave(SaveUrgency urgency) {
    m_dirty = true;
    // The shorter interval wins, so a progress request cannot delay a prompt one that is already
    // waiting. writeNow sets the interval back for the next round.
    m_pendingInterval = std::min(
        m_pendingInterval, urgency == SaveUrgency::Prompt ? kSaveInterval : kProgressSaveInterval);
    scheduleWrite();
}

void LocalStatePersistence::scheduleWrite() {
    // While a host write is in flight nothing is scheduled; its reply calls this method again.
    if (!m_dirty || m_hostWritesInFlight > 0) {
        return;
    }
    std::int64_t now = m_ports.clock.nowMs();
    // Taking an interval of 1000 ms as an example: 300 ms after the last write the wait is 700,
    // and after 2500 ms it is clamped from -1500 to 0. If the clock went back 5000 ms, 6000 is
    // clamped to 1000. The first write does not wait.
    std::int64_t interval = m_pendingInterval.count();
    // A clock set back must not postpone saving by more than one interval.
    std::int64_t wait =
        m_lastWriteMs ? std::clamp<std::int64_t>(interval - (now - *m_lastWriteMs), 0, interval)
                      : 0;
    std::int64_t due = now + wait;
    if (m_writeScheduled) {
        // The write already planned comes early enough, so this request joins it: the document is
        // composed when the write runs and includes the latest change.
        if (m_scheduledDueMs <= due) {
            return;
        }
        // A prompt change while a progress write waits: the write comes sooner.
        if (m_timer) {
            m_ports.loop.cancel(*m_timer);
            m_timer.reset();
        }
    }
    m_writeScheduled = true;
    m_scheduledDueMs = due;
    // Raising the token makes every earlier `fire` return without writing. Cancelling the timer
    // would not be enough, because a write without a wait is posted and has no timer to cancel.
    std::uint64_t token = ++m_scheduleToken;
    LifetimeToken life = m_lifetime.token();
    auto fire = [this, life, token] {
        if (!life.alive() || token != m_scheduleToken) {
            return;
        }
        // The timer has fired, so its handle is dropped and neither flush nor the destructor tries
        // to cancel it.
        m_timer.reset();
        writeNow();
    };
    if (wait == 0) {
        m_ports.loop.post(fire);
    } else {
        m_timer = m_ports.loop.runAfter(std::chrono::milliseconds(wait), fire);
    }
}

void LocalStatePersistence::writeNow() {
    m_writeScheduled = false;
    // Without a composer the dirty mark stays set, so the change is still pending when a later
    // request comes.
    if (!m_dirty || !m_compose) {
        return;
    }
    // The mark is cleared before composing. A change requested while m_compose runs sets it again,
    // where clearing it afterwards would lose that change.
    m_dirty = false;
    m_pendingInterval = kProgressSaveInterval;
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
    // Nothing is outstanding when there was nothing to write, or when the document went straight
    // to the key/value store and the password needed no request.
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
        // The list is emptied before the calls, so a waiter that calls flush again adds to a fresh
        // list and not to the one being walked. With a host write and a password write
        // outstanding, the first reply lowers the count to 1 and the second runs the waiters.
        waiters.swap(m_flushWaiters);
        for (auto& waiter : waiters) {
            waiter();
        }
    }
}

}  // namespace kl
