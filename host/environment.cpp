/*
 * Appends the hub's identifier to the roaming folder; the result is neither created nor checked
 * for existence.
 */
#include "host/environment.h"

namespace kl::host {

Result<std::filesystem::path, std::string> hubDataFolder(const Environment& env) {
    std::optional<std::filesystem::path> roaming = env.roamingDataFolder();
    if (!roaming) {
        return fail(std::string(kUnknownPath));
    }
    return *roaming / kHubIdentifier;
}

}  // namespace kl::host
