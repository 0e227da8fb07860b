// kitelane-catalog validate, run as a process on fixture files and devserver addresses.

#include <array>
#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "tests/support/devserver_process.h"

namespace kl {
namespace {

// The -1 stays when the pipe cannot be opened, so such a run matches none of the expected statuses
// 0, 1 and 2.
struct ToolRun {
    int exitStatus = -1;
    std::string out;
};

// Runs the tool with `args` (already quoted for the shell); stderr is discarded.
ToolRun runTool(const std::string& args) {
    std::string command = std::string(KL_CATALOG_TOOL_EXE) + " " + args + " 2>/dev/null";
    ToolRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    std::array<char, 4096> buffer{};
    size_t n = 0;
    // Reads to the end before pclose, since a tool with more output than the pipe holds would
    // otherwise be cut off. The buffer is not null-terminated, hence the append by length.
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        run.out.append(buffer.data(), n);
    }
    int status = pclose(pipe);
    // pclose gives a wait status, from which the exit code has to be extracted; an end by signal
    // becomes -1.
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The single quotes keep a folder name with spaces as one shell argument; the path itself must
// hold no single quote.
std::string fixture(const char* name) {
    return "'" + std::string(KL_TESTDATA_DIR) + "/catalog/" + name + "'";
}

TEST(CatalogTool, ValidatesFiles) {
    struct Case {
        const char* name;
        std::string args;
        int exitStatus;
        const char* out;
    };
    // Exit status 0 goes with any JSON that could be read, even if no tool is kept, 1 with an
    // unusable source and 2 with a wrong command line. Tools of another channel count as dropped,
    // so kept and dropped add up to five for mixed.json: 2 + 3, 1 + 4 and 0 + 5.
    const Case cases[] = {
        {"stable", "validate " + fixture("mixed.json"), 0, "alpha\ngamma\ndropped: 3\n"},
        {"beta", "validate " + fixture("mixed.json") + " --channel beta", 0,
         "beta-only\ndropped: 4\n"},
        {"no such channel", "validate --channel nightly " + fixture("mixed.json"), 0,
         "dropped: 5\n"},
        {"JSON without a list", "validate " + fixture("no-list.json"), 0, "dropped: 0\n"},
        {"not JSON", "validate " + fixture("not-json.json"), 1, ""},
        {"missing file", "validate " + fixture("absent.json"), 1, ""},
        {"no source", "validate", 2, ""},
        {"unknown command", "check " + fixture("mixed.json"), 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun run = runTool(c.args);
        EXPECT_EQ(run.exitStatus, c.exitStatus);
        EXPECT_EQ(run.out, c.out);
    }
}

TEST(CatalogTool, ValidatesAddresses) {
    auto server = test::DevServerProcess::start();
    ASSERT_TRUE(server) << server.error();
    struct Case {
        const char* name;
        std::string url;
        int exitStatus;
        std::string out;
    };
    std::string generated;
    // Builds tool-00001 to tool-00003; the fixed zeros fit one-digit numbers only.
    for (int i = 1; i <= 3; ++i) {
        generated += "tool-0000" + std::to_string(i) + "\n";
    }
    const Case cases[] = {
        {"demo catalogue", (*server)->catalogueUrl(), 0,
         "screenshot-ocr\nbatch-rename\nreceipt-parser\ndropped: 0\n"},
        {"generated", (*server)->catalogueUrl("generate=3"), 0, generated + "dropped: 0\n"},
        {"error status", (*server)->catalogueUrl("status=503"), 1, ""},
        {"not JSON", (*server)->catalogueUrl("not-json"), 1, ""},
        {"no answer", (*server)->catalogueUrl("drop"), 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Quoted because characters such as ? and & in an address mean something to the shell.
        ToolRun run = runTool("validate '" + c.url + "'");
        EXPECT_EQ(run.exitStatus, c.exitStatus);
        EXPECT_EQ(run.out, c.out);
    }
}

}  // namespace
}  // namespace kl
