// What a crash in the middle of placing a package leaves in installed-tools, and how the next
// start repairs it before anything else is placed: the layouts below are the ones a swap
// leaves between its steps.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/hub_app.h"
#include "platform/manual_loop.h"
#include "platform/random.h"
#include "platform/tool_folders.h"
#include "platform/worker.h"
#include "tests/state/fakes.h"
#include "tests/state/temp_folder.h"
#include "tests/support/file_bytes.h"
#include "tests/support/manual_hub_ports.h"

namespace kl {
namespace {

namespace fs = std::filesystem;
using testing::fileBytes;
using testing::writeFileBytes;

// Writes `text` to `path`, making the folders above it first.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    writeFileBytes(path, text);
}

std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Starting the hub (its tool actions) is what repairs the folders.
void startHub(const fs::path& dataFolder) {
    ManualLoop loop;
    SeededRandom random{3};
    testing::FlakyKeyValueStore keyValues;
    InlineWorker worker;
    HubApp app(testing::manualHubPorts(loop, random, keyValues, worker, dataFolder));
}

TEST(PlacementRepair, TheNextStartPutsThePreviousVersionBackAndSweepsStaging) {
    testing::TempFolder data;
    const fs::path tools = data.path() / "installed-tools";

    // Crashed between the two renames of a swap without an exchanging rename: `current`
    // moved aside, the new version complete but not yet in place.
    writeFile(tools / "between" / ".staging-A1b2C3.previous" / "tool.exe", "version 1");
    writeFile(tools / "between" / ".staging-A1b2C3" / "tool.exe", "version 2");
    // Crashed while extracting a first install: a half-built staging folder only.
    writeFile(tools / "first" / ".staging-x9Y8z7" / "half", "partial");
    // Crashed after an exchanging swap, before the old version was removed.
    writeFile(tools / "swapped" / "current" / "tool.exe", "version 2");
    writeFile(tools / "swapped" / ".staging-QwErTy" / "tool.exe", "version 1");
    // Crashed after the new version went in but before the old one came back from aside.
    writeFile(tools / "late" / "current" / "tool.exe", "version 2");
    writeFile(tools / "late" / ".staging-L4t3r0.previous" / "tool.exe", "version 1");
    // A tool that was never touched by a crash.
    writeFile(tools / "sound" / "current" / "tool.exe", "version 1");
    // Something that is not a tool folder stays as it is.
    writeFile(tools / "notes.txt", "mine");

    startHub(data.path());

    EXPECT_EQ(names(tools / "between"), std::vector<std::string>{"current"});
    EXPECT_EQ(fileBytes(tools / "between" / "current" / "tool.exe"), "version 1")
        << "the version the state records as installed is the one put back";
    EXPECT_TRUE(names(tools / "first").empty());
    for (const char* tool : {"swapped", "late"}) {
        SCOPED_TRACE(tool);
        EXPECT_EQ(names(tools / tool), std::vector<std::string>{"current"});
        EXPECT_EQ(fileBytes(tools / tool / "current" / "tool.exe"), "version 2");
    }
    EXPECT_EQ(fileBytes(tools / "sound" / "current" / "tool.exe"), "version 1");
    EXPECT_EQ(fileBytes(tools / "notes.txt"), "mine");
}

TEST(PlacementRepair, AnswersTheToolsWhosePreviousVersionCameBack) {
    testing::TempFolder data;
    const fs::path tools = data.path() / "installed-tools";
    writeFile(tools / "a" / ".staging-aaaaaa.previous" / "a.exe", "old a");
    writeFile(tools / "b" / "current" / "b.exe", "b");
    EXPECT_EQ(repairInterruptedPlacements(data.path()), std::vector<std::string>{"a"});
    EXPECT_TRUE(repairInterruptedPlacements(data.path()).empty()) << "nothing left to repair";
    EXPECT_TRUE(repairInterruptedPlacements(data.path() / "missing").empty());
    EXPECT_TRUE(repairInterruptedPlacements({}).empty());
}

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(ToolFolders, AreMadePrivateToTheUser) {
    testing::TempFolder temp;
    const fs::path data = temp.path() / "share" / "com.kitelane.hub";
    ::mode_t before = ::umask(022);
    // A download is often the first thing that makes the hub data folder.
    auto download = DownloadFile::create(data);
    ASSERT_TRUE(download.ok()) << download.error();
    EXPECT_EQ(modeOf(data), 0700u);
    EXPECT_EQ(modeOf(data / "downloads"), 0700u);
    EXPECT_EQ(modeOf((*download)->path()), 0600u);
    ASSERT_TRUE((*download)->write("#!/bin/sh\n").ok());
    ASSERT_TRUE((*download)->close().ok());

    // A hub data folder left with the default mode by an older version is made private when
    // a tool is placed.
    ::chmod(data.c_str(), 0755);
    ASSERT_TRUE(placePackage(data, "tool", (*download)->path(), "tool.sh").ok());
    EXPECT_EQ(modeOf(data), 0700u);
    EXPECT_EQ(modeOf(data / "installed-tools"), 0700u);
    EXPECT_EQ(modeOf(data / "installed-tools" / "tool"), 0700u);
    ::umask(before);
}

}  // namespace
}  // namespace kl
