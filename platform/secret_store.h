#pragma once

// The operating system's per-user protected storage, holding one secret for this hub: the
// remembered sign-in password. Here the Secret Service through libsecret; on Windows, data
// protected for the current user.
//
// Operations are asynchronous because the storage may be slow to answer (a D-Bus round trip,
// a keyring that is being unlocked). Each `done` runs later on the loop thread, never inside
// the call, and operations take effect in the order they were called.

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace kl {

class SecretStore {
public:
    // The stored secret or nullopt when there is none; or a description of the failure.
    using LookupReply = Result<std::optional<std::string>, std::string>;
    using WriteReply = Status<std::string>;

    virtual ~SecretStore() = default;

    virtual void lookup(std::function<void(LookupReply)> done) = 0;
    // Replaces the stored secret.
    virtual void store(std::string secret, std::function<void(WriteReply)> done) = 0;
    // Removes the stored secret; removing a secret that is not there succeeds.
    virtual void clear(std::function<void(WriteReply)> done) = 0;
};

}  // namespace kl
