#pragma once

// The hub's command line. A normal start takes no arguments of its own. For automated tests
// of the real window:
//
//   --automation              lets a WebDriver client (WebKitWebDriver) drive the window,
//                             and lifts the window's minimum size so that narrow layouts can
//                             be looked at
//   --catalogue-url=URL       (also "--catalogue-url URL") the catalogue address to sync
//                             from instead of the built-in one; honoured only together with
//                             --automation
//   --account-url=URL         (also "--account-url URL") the account service's address
//                             instead of the built-in one; honoured only with --automation
//
// parseCommandLine takes these out and leaves every other argument, in order and with the
// program name first, for the toolkit's own option parsing (which refuses what it does not
// know).

#include <optional>
#include <string>
#include <vector>

namespace kl::host {

struct CommandLine {
    bool automation = false;
    std::optional<std::string> catalogueUrl;  // only ever set with automation
    std::optional<std::string> accountUrl;    // only ever set with automation
    // Notes for the standard error stream (an option ignored, a value missing).
    std::vector<std::string> notes;
    // The program name and the arguments that are not the hub's own.
    std::vector<std::string> rest;
};

CommandLine parseCommandLine(int argc, char** argv);

}  // namespace kl::host
