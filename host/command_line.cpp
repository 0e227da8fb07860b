/*
 * Sorts the arguments in one pass into the hub's own options and the rest, then decides whether
 * the addresses count. Addresses wait in local variables during the pass, because --automation may
 * come after them. A missing value or a missing --automation leaves a note instead of stopping the
 * parse.
 */
#include "host/command_line.h"

#include <string_view>

namespace kl::host {

namespace {

constexpr std::string_view kAutomation = "--automation";

// An address option: "--name URL" or "--name=URL". Answers whether `argv[i]` was it, and
// moves `i` past its value.
bool takeAddress(std::string_view name, int argc, char** argv, int& i,
                 std::optional<std::string>& value, std::vector<std::string>& notes) {
    std::string_view arg = argv[i];
    if (arg == name) {
        if (i + 1 < argc) {
            value = argv[++i];
        } else {
            notes.push_back(std::string(name) + " needs an address; ignored");
        }
        // True even without a value, so the bare option stays out of rest.
        return true;
    }
    // The '=' must follow the name directly: --account-urls=x does not match and lands in rest.
    // Nothing after the '=' still sets an empty address.
    if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=') {
        value = std::string(arg.substr(name.size() + 1));
        return true;
    }
    return false;
}

}  // namespace

CommandLine parseCommandLine(int argc, char** argv) {
    CommandLine line;
    std::optional<std::string> catalogueUrl;
    std::optional<std::string> accountUrl;
    if (argc > 0) {
        line.rest.emplace_back(argv[0]);
    }
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == kAutomation) {
            line.automation = true;
        } else if (takeAddress("--catalogue-url", argc, argv, i, catalogueUrl, line.notes) ||
                   takeAddress("--account-url", argc, argv, i, accountUrl, line.notes)) {
            continue;
        } else {
            line.rest.emplace_back(arg);
        }
    }
    // Called once per option after the loop, so a repeated address gives its last value and at
    // most one note.
    auto honour = [&line](std::string_view name, std::optional<std::string>& value,
                          std::optional<std::string>& into) {
        if (!value) {
            return;
        }
        if (line.automation) {
            into = std::move(value);
        } else {
            line.notes.push_back(std::string(name) +
                                 " is only honoured with --automation; ignored");
        }
    };
    honour("--catalogue-url", catalogueUrl, line.catalogueUrl);
    honour("--account-url", accountUrl, line.accountUrl);
    return line;
}

}  // namespace kl::host
