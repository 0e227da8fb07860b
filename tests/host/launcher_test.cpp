// The launcher with real files and real processes. The tool is arg_recorder, which writes
// down its pid and the arguments it received. Built for Linux and for Windows
// (tests/windows); the error codes below are where the two differ.

#include "host/launcher.h"

#include <gtest/gtest.h>

#include "recorder_support.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#include <sys/wait.h>
#endif

namespace kl::host {
namespace {

namespace fs = std::filesystem;
using testing::argRecorder;
using testing::environmentWithDataHome;
using testing::recordNames;
using testing::systemErrorText;
using testing::TempFolder;
using testing::waitForRecording;
using testing::writeBytes;

#ifdef _WIN32
// Windows refuses to start a folder with access denied; Wine answers invalid handle.
const int kStartingAFolder =
    testing::runningUnderWine() ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED;
// No execute permission is involved here, so a script and arbitrary text are refused alike, for
// not being an executable image.
constexpr int kStartingAScript = ERROR_BAD_EXE_FORMAT;
constexpr int kStartingGarbage = ERROR_BAD_EXE_FORMAT;
#else
// The kernel refuses to execute a folder with the same code as a file that lacks the execute
// permission.
constexpr int kStartingAFolder = EACCES;
constexpr int kStartingAScript = EACCES;  // a script without the execute permission
// Reached only when the file has the execute permission; without it the answer would be EACCES
// before the content matters.
constexpr int kStartingGarbage = ENOEXEC;
#endif

// Gives each test its own data folder and its own record folder, so installed tools and records
// from one test cannot show up in another.
class Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder has to exist before a test waits for a record: on Linux waitForRecording puts
        // a watch on it, and recordNames iterates over it.
        fs::create_directories(records);
        // The started tool inherits the environment of this process.
        testing::setProcessVariable("KL_RECORDER_DIR", pathText(records));
    }

    // Puts the recorder at `relative` under the hub data folder and answers its path.
    fs::path installRecorder(const fs::path& relative) {
        fs::path target = hub / relative;
        testing::placeProgram(argRecorder(), target);
        return target;
    }

    // Resolving with this environment looks under the same hub folder that installRecorder fills;
    // `extra` adds the override variables of a case.
    Environment env(std::map<std::string, std::string> extra = {}) {
        return environmentWithDataHome(temp.path() / "data", std::move(extra));
    }

    // Declared first because the initializers of hub and records below use its path.
    TempFolder temp;
    fs::path hub = temp.path() / "data" / "com.kitelane.hub";
    fs::path records = temp.path() / "records";
};

// The order checked here is the variable of the one tool, then the variable for every tool, then
// the installed file. A value counts only if the path left after trimming exists; otherwise the
// search moves on instead of failing.
TEST_F(Launcher, OverridesComeFirstWhenTheyNameAnExistingPath) {
    fs::path installed =
        installRecorder(fs::path("installed-tools") / "screenshot-ocr" / "current" / "tool.exe");
    fs::path debugBuild = installRecorder("debug/ocr-dev");
    fs::path everyTool = installRecorder("debug/any-tool");
    const std::string missing = pathText(temp.path() / "missing");
    // Derived from the tool id: screenshot-ocr becomes SCREENSHOT_OCR, in capitals and with the
    // hyphen as an underscore.
    const std::string perTool = "KITELANE_TOOL_SCREENSHOT_OCR_EXE";

    struct Case {
        std::map<std::string, std::string> vars;
        std::string expected;
    };
    // The trimming case ends in U+3000, the ideographic space, so cutting only ASCII blanks would
    // leave a path that does not exist. A value of nothing but blanks behaves like an unset
    // variable.
    const Case cases[] = {
        {{{perTool, pathText(debugBuild)}}, pathText(debugBuild)},
        {{{perTool, pathText(debugBuild)}, {"KITELANE_TOOL_EXE", pathText(everyTool)}},
         pathText(debugBuild)},
        {{{perTool, missing}, {"KITELANE_TOOL_EXE", pathText(everyTool)}}, pathText(everyTool)},
        {{{perTool, " \t" + pathText(debugBuild) + "\u3000\n"}}, pathText(debugBuild)},
        {{{perTool, missing}, {"KITELANE_TOOL_EXE", missing}}, pathText(installed)},
        {{{perTool, "   "}}, pathText(installed)},
        {{{perTool, pathText(debugBuild) + "\xFF"}}, pathText(installed)},  // not Unicode text
        {{{perTool, pathText(hub)}}, pathText(hub)},                        // a folder exists too
    };
    for (const Case& c : cases) {
        auto resolved = resolveToolEntry("screenshot-ocr", "tool.exe", env(c.vars));
        ASSERT_TRUE(resolved.ok()) << resolved.error();
        EXPECT_EQ(*resolved, c.expected);
    }

    // An override works whatever the entry and even without an installed tool or a data
    // folder.
    auto anyEntry = resolveToolEntry("screenshot-ocr", "../../elsewhere",
                                     fixedEnvironment({{perTool, pathText(debugBuild)}}));
    ASSERT_TRUE(anyEntry.ok());
    EXPECT_EQ(*anyEntry, pathText(debugBuild));
}

TEST_F(Launcher, ARelativeOverrideIsTakenFromTheWorkingFolderAsItStands) {
    installRecorder("rel/tool");
    fs::path before = fs::current_path();
    fs::current_path(hub);
    auto resolved = resolveToolEntry("x", "tool", env({{"KITELANE_TOOL_EXE", " rel/tool "}}));
    // The working folder belongs to the whole process. It is put back before the first assertion,
    // since a failing ASSERT leaves the test at once and later tests would then run inside this
    // temporary folder.
    fs::current_path(before);
    ASSERT_TRUE(resolved.ok()) << resolved.error();
    // Only the blanks around the value are gone; the path is not made absolute, so it is not
    // hub/rel/tool.
    EXPECT_EQ(*resolved, "rel/tool");
}

TEST_F(Launcher, SearchesTheInstalledFolderBeforeTheFlatOne) {
    installRecorder("tools/rename/bin/rename");
    auto onlyFlat = resolveToolEntry("rename", "bin/rename", env());
    ASSERT_TRUE(onlyFlat.ok()) << onlyFlat.error();
    EXPECT_EQ(*onlyFlat, pathText(hub / "tools" / "rename" / "bin/rename"));

    // The flat copy stays where it is, so a changed answer can only come from the order of the
    // search.
    installRecorder("installed-tools/rename/current/bin/rename");
    auto both = resolveToolEntry("rename", "bin/rename", env());
    ASSERT_TRUE(both.ok());
    // The folders are joined with the system's separator; the entry's own are kept as given.
    EXPECT_EQ(*both, pathText(hub / "installed-tools" / "rename" / "current" / "bin/rename"));
}

TEST_F(Launcher, NothingOutsideTheToolFoldersIsEverFound) {
    // Files that the escaping forms below would reach if they were followed.
    fs::path outside = installRecorder("evil");
    // Target for the id "." with the entry "../evil": installed-tools/./current/../evil comes down
    // to installed-tools/evil once the dots are resolved as text.
    installRecorder("installed-tools/evil");
    // Makes "good" a real installed tool, so its cases fail because of the entry and not because
    // the tool is missing. From its current folder, "../../../evil" passes good and
    // installed-tools and ends at hub/evil, which is the file `outside`.
    installRecorder("installed-tools/good/current/tool");

    struct Case {
        std::string toolId;
        std::string entry;
    };
    const Case cases[] = {
        {"good", pathText(outside)},  // absolute
        {"good", "../../../evil"},    // climbs out of current/
        {"good", "bin/../../../../evil"},
        {"good", "C:evil"},
        {"..", "evil"},  // tools/../evil
        {"good/../..", "evil"},
        {"good\\..", "tool"},
        {"", "evil"},
        {".", "../evil"},
        {"c:good", "tool"},
    };
    for (const Case& c : cases) {
        auto resolved = resolveToolEntry(c.toolId, c.entry, env());
        // The message reads the path out of the result only when the assertion fails, which is
        // exactly when there is one.
        ASSERT_FALSE(resolved.ok()) << c.toolId << " / " << c.entry << " → " << *resolved;
        EXPECT_EQ(resolved.error(),
                  "没有找到小工具入口，请确认 " + c.toolId + " 已安装或设置本地调试环境变量。");
    }

    // With no data folder to search, the error of the folder lookup comes through instead of the
    // message about a missing tool.
    auto noFolder = resolveToolEntry("good", "tool", fixedEnvironment({}));
    ASSERT_FALSE(noFolder.ok());
    EXPECT_EQ(noFolder.error(), "unknown path");
}

TEST_F(Launcher, ArgumentsReachTheToolUnchangedAndItsOwnPidIsReported) {
    installRecorder("installed-tools/ocr/current/bin/ocr");
    const std::string tool = pathText(hub / "installed-tools" / "ocr" / "current" / "bin/ocr");
    // Each value is one that joining and splitting a command line tends to damage: inner blanks
    // and quotes, an empty argument, a line break, and a final backslash, which on Windows would
    // escape a closing quote placed after it.
    const std::vector<std::string> args = {
        "plain", "two words", "say \"hi\"", "", "中文 参数", "trailing\\", "line\nbreak", " ",
    };
    // The blanks around the entry are trimmed before it is joined to the tool folder, as the
    // expected resolvedCommand shows.
    auto launched = launchToolProcess("ocr", "  bin/ocr\t", args, env());
    ASSERT_TRUE(launched.ok()) << launched.error();
    EXPECT_EQ(launched->resolvedCommand, tool);
    // The path goes through Json so that backslashes and other special characters are escaped as
    // in the real reply.
    EXPECT_EQ(launched->toJson().dump(), "{\"pid\":" + std::to_string(launched->pid) +
                                             ",\"resolvedCommand\":" + Json(tool).dump() + "}");

    auto recording = waitForRecording(records, launched->pid);
    ASSERT_TRUE(recording.has_value()) << "the tool did not run as the reported pid";
    EXPECT_EQ(recording->pid, launched->pid);
    EXPECT_EQ(recording->args, args);
    if (recording->runtimeArgs) {
        EXPECT_EQ(*recording->runtimeArgs, args) << "the C runtime's own splitting";
    }
    // The tool starts in the working folder of the launching process, not in the folder it is
    // installed in.
    EXPECT_EQ(recording->workingFolder, pathText(fs::current_path()));

#ifndef _WIN32
    // Nothing of the start is left as a child of the hub: neither the tool nor a zombie.
    errno = 0;
    // waitpid would answer 0 for a child still running and a pid for a zombie. Only a process
    // without children gets -1 with ECHILD, so the started tool must belong to some other parent.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
#endif
}

TEST_F(Launcher, EveryLaunchStartsAFurtherProcess) {
    installRecorder("tools/ocr/ocr");
    auto first = launchToolProcess("ocr", "ocr", {"1"}, env());
    // Launched before the first record is waited for, so the second start cannot depend on the
    // first tool having finished. Each record is then found by its pid.
    auto second = launchToolProcess("ocr", "ocr", {"2"}, env());
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_NE(first->pid, second->pid);
    auto one = waitForRecording(records, first->pid);
    auto two = waitForRecording(records, second->pid);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->args, std::vector<std::string>{"1"});
    EXPECT_EQ(two->args, std::vector<std::string>{"2"});
}

TEST_F(Launcher, FailuresStartNothing) {
    fs::path folderEntry = hub / "tools" / "ocr" / "folder";
    fs::create_directories(folderEntry);
    writeBytes(hub / "tools" / "ocr" / "not-executable", "#!/bin/sh\n");
    fs::path garbage = hub / "tools" / "ocr" / "garbage";
    writeBytes(garbage, "this is not a program");
    // With the execute permission in place the start gets as far as the content, which gives
    // ENOEXEC on Linux; without it this case would repeat the one before.
    fs::permissions(garbage, fs::perms::owner_all);
    installRecorder("tools/ocr/ocr");
    const std::string overrideVar = "KITELANE_TOOL_OCR_EXE";

    struct Case {
        std::string entry;
        std::vector<std::string> args;
        std::map<std::string, std::string> vars;
        std::string error;
    };
    // The blank entry fails even though its override names an existing program, so the entry is
    // checked for emptiness before overrides are looked at. The NUL case passes the length 10 (3 +
    // 1 + 6) because a string built from the bare literal would end at "nul".
    const Case cases[] = {
        {"", {}, {}, "小工具入口命令为空。"},
        {" \t\u3000", {}, {{overrideVar, pathText(argRecorder())}}, "小工具入口命令为空。"},
        {"missing", {}, {}, "没有找到小工具入口，请确认 ocr 已安装或设置本地调试环境变量。"},
        {"folder", {}, {}, "小工具进程启动失败：" + systemErrorText(kStartingAFolder)},
        {"not-executable", {}, {}, "小工具进程启动失败：" + systemErrorText(kStartingAScript)},
        {"garbage", {}, {}, "小工具进程启动失败：" + systemErrorText(kStartingGarbage)},
        {"ocr",
         {std::string("nul\0inside", 10)},
         {},
         "小工具进程启动失败：an argument contains a NUL character"},
    };
    for (const Case& c : cases) {
        auto launched = launchToolProcess("ocr", c.entry, c.args, env(c.vars));
        ASSERT_FALSE(launched.ok()) << c.entry;
        EXPECT_EQ(launched.error(), c.error);
    }
    // Only the last launch, which works, leaves a record.
    auto working = launchToolProcess("ocr", "ocr", {}, env());
    ASSERT_TRUE(working.ok()) << working.error();
    ASSERT_TRUE(waitForRecording(records, working->pid));
    // The comparison is exact, so a record left by one of the failed cases would appear as a
    // second name.
    EXPECT_EQ(recordNames(records), std::vector<std::string>{std::to_string(working->pid)});
}

}  // namespace
}  // namespace kl::host
