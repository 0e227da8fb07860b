// The hub's own command-line options: automation, and the catalogue and account service
// addresses it alone allows.

#include "host/command_line.h"

#include <gtest/gtest.h>

namespace kl::host {
namespace {

// Puts the program name at index 0, as a real argv has it, so each case lists only the options.
// Taking `args` by value gives the strings a lifetime that covers the whole parse.
CommandLine parse(std::vector<std::string> args) {
    args.insert(args.begin(), "kitelane-hub");
    std::vector<char*> argv;
    for (std::string& arg : args) {
        // These pointers reach into the strings of `args`, so the vector must not grow or change
        // from here on; the insertion above has to come first.
        argv.push_back(arg.data());
    }
    return parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLine, TheServiceAddressesCountOnlyWithAutomation) {
    // `notes` is compared by count alone, not by wording. An address given without automation
    // yields one note and no URL, and both the option and its value are still taken out of `rest`.
    struct Case {
        std::vector<std::string> args;
        bool automation;
        std::optional<std::string> catalogueUrl;
        std::size_t notes;
        std::vector<std::string> rest;
        // Last and defaulted, so that rows about the catalogue address alone can leave it out.
        std::optional<std::string> accountUrl = std::nullopt;
    };
    const Case cases[] = {
        {{}, false, std::nullopt, 0, {}},
        {{"--automation"}, true, std::nullopt, 0, {}},
        {{"--automation", "--catalogue-url", "http://127.0.0.1:1/m.json"},
         true,
         "http://127.0.0.1:1/m.json",
         0,
         {}},
        {{"--catalogue-url=http://x/m.json", "--automation"}, true, "http://x/m.json", 0, {}},
        {{"--catalogue-url", "http://x/m.json"}, false, std::nullopt, 1, {}},
        {{"--catalogue-url=http://x/m.json"}, false, std::nullopt, 1, {}},
        {{"--automation", "--catalogue-url"}, true, std::nullopt, 1, {}},
        // Options that are not the hub's are left for the toolkit, in order.
        {{"--catalogue-urlx=1", "--sync", "--automation", "--display=:3"},
         true,
         std::nullopt,
         0,
         {"--catalogue-urlx=1", "--sync", "--display=:3"}},
        {{"--automation", "--account-url", "http://127.0.0.1:2", "--catalogue-url=http://x/m"},
         true,
         "http://x/m",
         0,
         {},
         "http://127.0.0.1:2"},
        {{"--account-url=http://a"}, false, std::nullopt, 1, {}, std::nullopt},
        {{"--automation", "--account-url"}, true, std::nullopt, 1, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        CommandLine line = parse(c.args);
        EXPECT_EQ(line.automation, c.automation);
        EXPECT_EQ(line.catalogueUrl, c.catalogueUrl);
        EXPECT_EQ(line.accountUrl, c.accountUrl);
        EXPECT_EQ(line.notes.size(), c.notes);
        // The parser keeps the program name in front of the leftover options, so even a row with
        // an empty `rest` expects one element.
        std::vector<std::string> rest = c.rest;
        rest.insert(rest.begin(), "kitelane-hub");
        EXPECT_EQ(line.rest, rest);
    }
}

}  // namespace
}  // namespace kl::host
