#pragma once

// Stand-ins for the ports the local state goes through: a host that keeps its "file" in
// memory, a protected store in memory, a key/value store that can be broken, and a collector
// of warnings. Replies are posted to the loop like the real ones, never given inside a call.

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "platform/host_bridge.h"
#include "platform/key_value_store.h"
#include "platform/loop.h"
#include "platform/secret_store.h"

namespace kl::testing {

class FakeHost final : public HostBridge {
public:
    explicit FakeHost(Loop& loop) : m_loop(loop) {}

    // The stored file: nullopt = no file.
    std::optional<std::string> file;
    // When set, the next reads / writes fail with this text.
    std::optional<std::string> readFailure;
    std::optional<std::string> writeFailure;
    // When true, replies wait until release() instead of being posted at once.
    bool holdReplies = false;

    std::vector<std::string> payloads;  // every write_local_state payload, in call order
    int reads = 0;
    // Files moved aside by set_aside_local_state, in order; when setAsideFailure is set the
    // command fails with it and the file stays.
    std::vector<std::string> setAside;
    std::optional<std::string> setAsideFailure;

    void call(std::string name, Json args, std::function<void(Reply)> done) override {
        Reply reply = Json();
        if (name == "read_local_state") {
            ++reads;
            if (readFailure) {
                reply = fail(*readFailure);
            } else if (file) {
                reply = Json(*file);
            }
        } else if (name == "write_local_state") {
            std::string payload = args.at("payload").get<std::string>();
            payloads.push_back(payload);
            if (writeFailure) {
                reply = fail(*writeFailure);
            } else {
                file = payload;  // handled in call order, like the host's dispatcher
            }
        } else if (name == "set_aside_local_state") {
            if (setAsideFailure) {
                reply = fail(*setAsideFailure);
            } else if (file) {
                setAside.push_back(*file);
                file.reset();
                reply = Json("/data/local-state.json.bad-" + std::to_string(setAside.size()));
            }
        } else {
            reply = fail(std::string("unknown command"));
        }
        auto deliver = [done = std::move(done), reply = std::move(reply)]() mutable {
            done(std::move(reply));
        };
        if (holdReplies) {
            m_held.push_back(std::move(deliver));
        } else {
            m_loop.post(std::move(deliver));
        }
    }

    // Posts every held reply, in order.
    void release() {
        holdReplies = false;
        while (!m_held.empty()) {
            m_loop.post(std::move(m_held.front()));
            m_held.pop_front();
        }
    }

    std::size_t heldReplies() const { return m_held.size(); }

private:
    Loop& m_loop;
    std::deque<std::function<void()>> m_held;
};

class FakeSecretStore final : public SecretStore {
public:
    explicit FakeSecretStore(Loop& loop) : m_loop(loop) {}

    std::optional<std::string> secret;
    std::optional<std::string> failure;        // every operation fails with it
    std::optional<std::string> lookupFailure;  // only lookups fail (a locked keyring)
    int stores = 0;
    int clears = 0;
    int lookups = 0;

    void lookup(std::function<void(LookupReply)> done) override {
        ++lookups;
        std::optional<std::string> failed = failure ? failure : lookupFailure;
        LookupReply reply = failed ? LookupReply(fail(*failed)) : LookupReply(secret);
        post(std::move(done), std::move(reply));
    }
    void store(std::string value, std::function<void(WriteReply)> done) override {
        ++stores;
        if (!failure) {
            secret = std::move(value);
        }
        post(std::move(done), failure ? WriteReply(fail(*failure)) : WriteReply(Ok{}));
    }
    void clear(std::function<void(WriteReply)> done) override {
        ++clears;
        if (!failure) {
            secret.reset();
        }
        post(std::move(done), failure ? WriteReply(fail(*failure)) : WriteReply(Ok{}));
    }

private:
    template <class Reply>
    void post(std::function<void(Reply)> done, Reply reply) {
        m_loop.post([done = std::move(done), reply = std::move(reply)]() mutable {
            done(std::move(reply));
        });
    }
    Loop& m_loop;
};

// A key/value store in memory that can be made to fail.
class FlakyKeyValueStore final : public KeyValueStore {
public:
    MemoryKeyValueStore values;
    bool failReads = false;
    bool failWrites = false;
    int writes = 0;

    std::optional<std::string> read(std::string_view key) override {
        return failReads ? std::nullopt : values.read(key);
    }
    Status<std::string> write(std::string_view key, std::string_view value) override {
        ++writes;
        if (failWrites) {
            return fail(std::string("disk full"));
        }
        return values.write(key, value);
    }
};

struct Warnings {
    std::vector<std::pair<std::string, std::string>> said;  // (text, error)

    auto sink() {
        return [this](std::string_view text, std::string_view error) {
            said.emplace_back(std::string(text), std::string(error));
        };
    }
    bool contains(std::string_view text) const {
        for (const auto& [t, e] : said) {
            if (t == text) {
                return true;
            }
        }
        return false;
    }
};

}  // namespace kl::testing
