// The process environment and the hub's folders on POSIX systems: the XDG base folders.

#include <cstdlib>

#include "host/environment.h"

namespace kl::host {

namespace {

// An XDG base folder: the variable when it holds an absolute path (relative values are
// invalid for these variables and are ignored), else the fallback under $HOME.
std::optional<std::filesystem::path> baseFolder(const Environment::Variables& variables,
                                                const std::string& variable,
                                                const char* homeRelative) {
    if (auto value = variables(variable); value && !value->empty() && (*value)[0] == '/') {
        return std::filesystem::path(*value);
    }
    if (auto home = variables("HOME"); home && !home->empty() && (*home)[0] == '/') {
        return std::filesystem::path(*home) / homeRelative;
    }
    return std::nullopt;
}

Environment withXdgFolders(Environment::Variables variables) {
    return Environment(
        variables, [variables] { return baseFolder(variables, "XDG_DATA_HOME", ".local/share"); });
}

}  // namespace

Environment processEnvironment() {
    return withXdgFolders([](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::string(value);
    });
}

Environment fixedEnvironment(std::map<std::string, std::string> variables) {
    return withXdgFolders(
        [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
            auto it = variables.find(name);
            if (it == variables.end()) {
                return std::nullopt;
            }
            return it->second;
        });
}

Result<std::filesystem::path, std::string> hubStateFolder(const Environment& env) {
    auto variables = [&env](const std::string& name) { return env(name); };
    if (auto folder = baseFolder(variables, "XDG_STATE_HOME", ".local/state")) {
        return *folder / kHubIdentifier;
    }
    return fail(std::string(kUnknownPath));
}

std::string pathText(const std::filesystem::path& path) {
    return path.string();
}

std::filesystem::path pathFromText(std::string_view text) {
    return std::filesystem::path(std::string(text));
}

}  // namespace kl::host
