#pragma once

// The host commands the interface may call: read_local_state, write_local_state,
// set_aside_local_state and launch_tool_process. The dispatcher checks the name and every argument
// before a command runs; a refusal is one failure string and nothing runs. Commands run to
// completion on the caller's thread (the loop thread in the app), so two calls made one after the
// other take effect in that order.

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "host/environment.h"
#include "host/state_store.h"

namespace kl::host {

class HostCommands {
public:
    // A command's JSON result, or its failure string.
    using Reply = Result<Json, std::string>;

    explicit HostCommands(Environment env = processEnvironment(),
                          DiagnosticSink warn = standardErrorSink())
        : m_env(std::move(env)), m_warn(std::move(warn)) {}

    // Runs the command `name` with the argument object `args`.
    //  - read_local_state: no arguments (an empty object or null) → the stored text or null;
    //  - write_local_state: payload (string) → null; a warning after the text was put in
    //    place goes to the diagnostic sink;
    //  - set_aside_local_state: no arguments → the path the stored file was moved to
    //    (local-state.json.bad-<time>), or null when there was none;
    //  - launch_tool_process: toolId (string), entryCommand (string), launchArgs (array of
    //    strings) → {"pid": …, "resolvedCommand": …}.
    // Unknown names, arguments that are not an object, and missing or mistyped arguments are
    // refused with a text that names the command (and the argument).
    Reply run(std::string_view name, const Json& args) const;

private:
    Environment m_env;
    DiagnosticSink m_warn;
};

}  // namespace kl::host
