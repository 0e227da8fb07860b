// The process environment and the hub's folders on POSIX systems: the XDG base folders.

#include <cstdlib>

#include "host/environment.h"

namespace kl::host {

Environment processEnvironment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::string(value);
    };
}

namespace {

// An XDG base folder: the variable when it holds an absolute path (relative values are
// invalid for these variables and are ignored), else the fallback under $HOME.
Result<std::filesystem::path, std::string> baseFolder(const Environment& env,
                                                      const std::string& variable,
                                                      const char* homeRelative) {
    if (auto value = env(variable); value && !value->empty() && (*value)[0] == '/') {
        return std::filesystem::path(*value) / kHubIdentifier;
    }
    if (auto home = env("HOME"); home && !home->empty() && (*home)[0] == '/') {
        return std::filesystem::path(*home) / homeRelative / kHubIdentifier;
    }
    return fail(std::string(kUnknownPath));
}

}  // namespace

Result<std::filesystem::path, std::string> hubDataFolder(const Environment& env) {
    return baseFolder(env, "XDG_DATA_HOME", ".local/share");
}

Result<std::filesystem::path, std::string> hubStateFolder(const Environment& env) {
    return baseFolder(env, "XDG_STATE_HOME", ".local/state");
}

}  // namespace kl::host
