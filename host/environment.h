#pragma once

// How the host reads its environment and finds its folders. Every command reads them afresh
// when it runs, so a changed variable takes effect at the next command without a restart.
// Tests hand in a fixed table instead of the process environment.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/result.h"

namespace kl::host {

// Looks up one environment variable; nullopt when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// The environment of this process, read at each lookup.
Environment processEnvironment();

// A fixed table of variables, for tests.
Environment fixedEnvironment(std::map<std::string, std::string> variables);

// The identifier that names the hub's own folders.
inline constexpr char kHubIdentifier[] = "com.kitelane.hub";

// The failure of a command that needs a folder which cannot be determined.
inline constexpr char kUnknownPath[] = "unknown path";

// The hub data folder: $XDG_DATA_HOME (or $HOME/.local/share when that is unset or not an
// absolute path) joined with com.kitelane.hub. It holds local-state.json and the tool
// folders. Fails with "unknown path" when neither variable gives an absolute path.
Result<std::filesystem::path, std::string> hubDataFolder(const Environment& env);

// The hub's per-user state folder: $XDG_STATE_HOME (default $HOME/.local/state) joined with
// com.kitelane.hub. The web view keeps its profile there. Same failure as hubDataFolder.
Result<std::filesystem::path, std::string> hubStateFolder(const Environment& env);

}  // namespace kl::host
