#pragma once

// The interface's only way to the native host. In the app the host's command dispatcher
// sits behind it in-process; a core built without a host (tests, a preview) has no bridge at
// all (a null pointer), and the callers take their fallback paths (the key/value store, the
// simulated launch).

#include <functional>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace kl {

class HostBridge {
public:
    // A command's JSON result, or its one failure string (a fixed Chinese message,
    // "unknown path", an I/O error text, or the dispatcher's refusal).
    using Reply = Result<Json, std::string>;

    virtual ~HostBridge() = default;

    // Calls the host command `name` with its argument object. `done` runs later on the loop
    // thread, never inside call(). Commands are handled one at a time in the order the calls
    // were made, and their replies arrive in that order.
    virtual void call(std::string name, Json args, std::function<void(Reply)> done) = 0;
};

}  // namespace kl
