#pragma once

// How the host reads its surroundings and finds its folders. Every command reads them afresh
// when it runs, so a changed variable takes effect at the next command without a restart.
// Tests hand in a fixed table instead of the process environment.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kl::host {

// The environment variables (UTF-8 text) and the user's roaming application data folder.
class Environment {
public:
    // Looks up one environment variable; nullopt when it is not set.
    using Variables = std::function<std::optional<std::string>(const std::string& name)>;
    // The roaming application data folder; nullopt when it cannot be determined.
    using Folder = std::function<std::optional<std::filesystem::path>()>;

    Environment(Variables variables, Folder roamingDataFolder)
        : m_variables(std::move(variables)), m_roamingDataFolder(std::move(roamingDataFolder)) {}

    std::optional<std::string> operator()(const std::string& name) const {
        return m_variables(name);
    }
    std::optional<std::filesystem::path> roamingDataFolder() const { return m_roamingDataFolder(); }

private:
    Variables m_variables;
    Folder m_roamingDataFolder;
};

// The environment of this process, read at each lookup. The roaming application data folder
// is, on Windows, the known folder FOLDERID_RoamingAppData; elsewhere $XDG_DATA_HOME, or
// $HOME/.local/share when that is unset or not an absolute path.
Environment processEnvironment();

// A fixed table of variables, for tests. The table stands in for the system's folders too:
// the roaming folder comes from its APPDATA on Windows and from its XDG_DATA_HOME or HOME
// elsewhere (each only when it holds an absolute path).
Environment fixedEnvironment(std::map<std::string, std::string> variables);

// The identifier that names the hub's own folders.
inline constexpr char kHubIdentifier[] = "com.kitelane.hub";

// The failure of a command that needs a folder which cannot be determined.
inline constexpr char kUnknownPath[] = "unknown path";

// The hub data folder: the roaming application data folder joined with com.kitelane.hub.
// It holds local-state.json and the tool folders. Fails with "unknown path" when the
// roaming folder cannot be determined.
Result<std::filesystem::path, std::string> hubDataFolder(const Environment& env);

#ifndef _WIN32
// The hub's per-user state folder: $XDG_STATE_HOME (default $HOME/.local/state) joined with
// com.kitelane.hub. The web view keeps its profile there. Same failure as hubDataFolder.
Result<std::filesystem::path, std::string> hubStateFolder(const Environment& env);
#endif

// A path as UTF-8 text, and back. On Windows the text is the UTF-8 form of the UTF-16 name;
// elsewhere the bytes stand as they are.
std::string pathText(const std::filesystem::path& path);
std::filesystem::path pathFromText(std::string_view text);

}  // namespace kl::host
