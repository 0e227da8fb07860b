#pragma once

// Reading and writing the local state document.
//
// Reading (load): the host's `read_local_state` when there is a host, the key/value store when
// there is none; the text is parsed and cleaned with sanitizeLocalState, with the remembered
// password looked up in protected storage first when the document asks for it. A load never
// fails: every failure ends with no document and a warning.
//  - Only a missing file is no document. A file the host cannot read, or whose text is no
//    usable document (not JSON, another version, a corrupt byte), is moved aside with the
//    host's `set_aside_local_state` before anything is written, the warning says where it
//    went, and the key/value copy is read instead. If it cannot be moved aside, this run
//    writes the key/value store only, so that the file is never replaced.
//  - A key/value copy written after the host's file (a save the host refused) is the newer
//    document and is the one loaded.
//  - A failed protected-storage lookup leaves the password unknown, not absent: protected
//    storage is not changed until the user gives a new password to remember (the same holds
//    after a document was moved aside).
//
// Writing (save): the key/value store gets the locale, protected storage the remembered
// password (stored when it changed, removed when it was emptied), and the host's
// `write_local_state` the document text; when there is no host or its write fails, the text
// goes to the key/value store instead, and it is emptied there again once a later host write
// has succeeded. Saves never fail either.
//
// Coalescing (requestSave): a change asks for a save; the document is composed when the write
// happens, so a burst of changes costs one write of the newest state. A prompt change (a task
// started, ended or failed, a setting, the account) is written in the next loop turn, or
// kSaveInterval after the write before it while changes keep coming; a download's progress is
// written at most once per kProgressSaveInterval (a byte count that lags by a second costs a
// user nothing after a crash, a write four times a second costs the disk), and a prompt change
// arriving meanwhile brings the write forward. Never more than one host write is in flight, so
// a slow disk cannot build a queue. The last change is always what ends up on disk: a change
// after the last write always leads to another write, and flush() writes it at once (the hub
// calls it when its window closes).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/lifetime.h"
#include "core/diagnostics.h"
#include "core/hub_config.h"
#include "core/local_state.h"
#include "platform/host_bridge.h"
#include "platform/loop.h"

namespace kl {

class HostBridge;
class KeyValueStore;
class SecretStore;

struct LocalStatePorts {
    Loop& loop;
    const Clock& clock;
    Random& random;
    HostBridge* host = nullptr;          // null: no host; the key/value store holds the document
    KeyValueStore* keyValues = nullptr;  // null: no usable store (reads absent, writes fail)
    SecretStore* secrets = nullptr;      // null: no protected storage; no password is remembered
    HubConfig config;
    WarningSink warn = warnToStderr;
};

// How soon a change asks to be written.
enum class SaveUrgency { Prompt, Progress };

class LocalStatePersistence {
public:
    static constexpr std::chrono::milliseconds kSaveInterval{250};
    static constexpr std::chrono::milliseconds kProgressSaveInterval{1000};

    using LoadDone = std::function<void(std::optional<LocalStateDocument>)>;
    using Composer = std::function<LocalStateDocument()>;

    explicit LocalStatePersistence(LocalStatePorts ports);
    // Cancels a pending coalesced write and drops every reply still to come (a load that has
    // not ended never calls its `done`).
    ~LocalStatePersistence();
    LocalStatePersistence(const LocalStatePersistence&) = delete;
    LocalStatePersistence& operator=(const LocalStatePersistence&) = delete;

    const LocalStatePorts& ports() const { return m_ports; }
    const LocalKeyValues& keyValues() const { return m_keyValues; }

    // Reads the stored document; `done` runs later on the loop thread with the document, or
    // nullopt when there is none or it cannot be used.
    void load(LoadDone done);

    // Writes `document` now, without coalescing.
    void save(const LocalStateDocument& document);

    // The function that builds the document of the current state for a coalesced write.
    void setComposer(Composer compose);
    // Something in the state changed: schedule a coalesced write.
    void requestSave(SaveUrgency urgency = SaveUrgency::Prompt);
    // Writes a pending change at once; `done` runs when every write and every protected-storage
    // update started so far has been answered (at once when nothing is outstanding).
    void flush(std::function<void()> done);

    // Documents written so far (coalesced or not).
    std::uint64_t writeCount() const { return m_writeCount; }

private:
    // The parsed text when it is a usable document (a text that is not JSON is warned about
    // when asked).
    std::optional<Json> usableDocument(const std::optional<std::string>& text,
                                       bool warnWhenNotJson) const;
    void hostAnswered(HostBridge::Reply reply, LoadDone done);
    void setAsideStoredDocument(LoadDone done);
    void loadKeyValueCopy(LoadDone done);
    void finishLoad(Json parsed, LoadDone done);
    void sanitizeAndEnd(const Json& parsed, const std::optional<std::string>& protectedPassword,
                        bool protectedUnreadable, LoadDone done);
    void syncProtectedPassword(const std::string& password);
    void scheduleWrite();
    void writeNow();
    void operationStarted() { ++m_outstanding; }
    void operationEnded();

    LocalStatePorts m_ports;
    LocalKeyValues m_keyValues;
    LifetimeGuard m_lifetime;

    // What protected storage holds as far as this run knows ("" = nothing); nullopt until
    // known, so that the first save removes whatever an earlier run may have left there.
    std::optional<std::string> m_protectedPassword;
    // Protected storage could not be asked, or belongs to a document this run could not use:
    // it is left as it is until a new password is to be remembered.
    bool m_leaveProtectedStorage = false;
    std::optional<std::string> m_lastLocaleWritten;
    // The stored file could not be moved aside: the host is not written in this run.
    bool m_hostWritesBlocked = false;
    // The key/value store holds a document copy (one the host refused, or one loaded as newer
    // than the file), to be emptied after the next successful host write.
    bool m_keyValueCopyStored = false;

    Composer m_compose;
    bool m_dirty = false;
    // The shortest interval asked for by the changes not written yet.
    std::chrono::milliseconds m_pendingInterval = kProgressSaveInterval;
    bool m_writeScheduled = false;
    std::int64_t m_scheduledDueMs = 0;
    std::uint64_t m_scheduleToken = 0;
    std::optional<TimerId> m_timer;
    int m_hostWritesInFlight = 0;
    std::optional<std::int64_t> m_lastWriteMs;
    std::uint64_t m_writeCount = 0;

    int m_outstanding = 0;
    std::vector<std::function<void()>> m_flushWaiters;
};

}  // namespace kl
