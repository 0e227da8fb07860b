/*
 * Maps a command name and its JSON arguments to one call on the local state store or the launcher,
 * and turns the outcome into JSON or a failure string. run works as a chain of gates: the name is
 * matched, then the shape of the argument object, then each argument through the helpers, and the
 * first gate that fails ends the call. The helpers build their failures through refusal, so the
 * texts share one form.
 */
#include "host/host_commands.h"

#include <optional>
#include <vector>

#include "base/unicode_text.h"
#include "host/launcher.h"
#include "host/state_store.h"

namespace kl::host {

namespace {

// The refusal of a call whose argument `argument` is missing (`value` null) or of another
// type than `expected`.
std::string refusal(std::string_view command, std::string_view argument, const Json* value,
                    std::string_view expected) {
    if (value == nullptr) {
        return joinText({"host command ", command, " refused: argument ", argument,
                         " is missing (expected ", expected, ")"});
    }
    return joinText(
        {"host command ", command, " refused: argument ", argument, " must be ", expected});
}

// The argument `name` of `command` as a string, or the refusal.
Result<std::string, std::string> stringArgument(std::string_view command, const Json& args,
                                                std::string_view name) {
    const Json* value = jsonMember(args, name);
    if (!jsonIsString(value)) {
        return fail(refusal(command, name, value, "a string"));
    }
    return value->get<std::string>();
}

// All or nothing: one item that is not a string refuses the whole array, so ["a", 1] fails with
// the same text as a value that is not an array. An empty array passes.
Result<std::vector<std::string>, std::string> stringArrayArgument(std::string_view command,
                                                                  const Json& args,
                                                                  std::string_view name) {
    const Json* value = jsonMember(args, name);
    if (!jsonIsArray(value)) {
        return fail(refusal(command, name, value, "an array of strings"));
    }
    std::vector<std::string> items;
    items.reserve(value->size());
    for (const Json& item : *value) {
        if (!item.is_string()) {
            return fail(refusal(command, name, value, "an array of strings"));
        }
        items.push_back(item.get<std::string>());
    }
    return items;
}

}  // namespace

HostCommands::Reply HostCommands::run(std::string_view name, const Json& args) const {
    // This list also protects the end of the function, where whatever has no branch of its own is
    // run as launch_tool_process. A name added here needs its branch before that point.
    if (name != "read_local_state" && name != "write_local_state" &&
        name != "set_aside_local_state" && name != "launch_tool_process") {
        return fail(joinText({"unknown host command: ", name}));
    }
    // The commands without arguments take null for their empty object.
    bool acceptedNull =
        (name == "read_local_state" || name == "set_aside_local_state") && args.is_null();
    // Null passes only for the two commands without arguments; for write_local_state it is refused
    // here, before the payload is looked for.
    if (!args.is_object() && !acceptedNull) {
        return fail(
            joinText({"host command ", name, " refused: its arguments must be a JSON object"}));
    }

    if (name == "read_local_state") {
        auto text = readLocalState(m_env);
        if (!text) {
            return fail(std::move(text).error());
        }
        // Two layers are unwrapped: the result, whose failure was answered above, and the optional
        // inside it. A stored empty text is answered as "", and only an absent one as null.
        return text->has_value() ? Json(**text) : Json(nullptr);
    }

    if (name == "write_local_state") {
        auto payload = stringArgument(name, args, "payload");
        if (!payload) {
            return fail(std::move(payload).error());
        }
        auto written = writeLocalState(*payload, m_env, m_warn);
        if (!written) {
            return fail(std::move(written).error());
        }
        return Json(nullptr);
    }

    if (name == "set_aside_local_state") {
        auto kept = setAsideLocalState(m_env);
        if (!kept) {
            return fail(std::move(kept).error());
        }
        return kept->has_value() ? Json(pathText(**kept)) : Json(nullptr);
    }

    // launch_tool_process: every argument is checked before anything starts.
    auto toolId = stringArgument(name, args, "toolId");
    if (!toolId) {
        return fail(std::move(toolId).error());
    }
    auto entryCommand = stringArgument(name, args, "entryCommand");
    if (!entryCommand) {
        return fail(std::move(entryCommand).error());
    }
    // The arguments are checked in a fixed order, so a call with several bad ones names only the
    // first.
    auto launchArgs = stringArrayArgument(name, args, "launchArgs");
    if (!launchArgs) {
        return fail(std::move(launchArgs).error());
    }
    auto launched = launchToolProcess(*toolId, *entryCommand, *launchArgs, m_env);
    if (!launched) {
        return fail(std::move(launched).error());
    }
    return launched->toJson();
}

}  // namespace kl::host
