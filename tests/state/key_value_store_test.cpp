/*
 * Checks the key/value store that keeps one file per key in a folder. The tests write through one
 * instance, read through another or look at the folder itself, so that they see what is on disk
 * and not what an instance remembers. Refused keys and failed writes must leave the files around
 * them as they were. The last test covers how the default folder is chosen from the environment.
 */
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/key_value_store_posix.h"
#include "tests/state/temp_folder.h"

namespace kl {
namespace {

using testing::TempFolder;

// Counts each entry directly in the folder, subfolders included, so a leftover temporary file
// would raise the number. The folder must exist, or the iterator throws.
std::size_t filesIn(const std::filesystem::path& folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++count;
    }
    return count;
}

TEST(FileKeyValueStore, KeepsValuesAcrossInstancesAndReplacesThemWhole) {
    TempFolder temp;
    std::filesystem::path folder = temp.path() / "state" / "key-value";
    {
        FileKeyValueStore store(folder);
        EXPECT_EQ(store.read("kitelane.locale"), std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(folder));  // reading creates nothing
        ASSERT_TRUE(store.write("kitelane.locale", "en-US"));
        ASSERT_TRUE(store.write("kitelane.localState.v1", std::string(300000, 'x')));
        // A short value after one of 300000 characters. If the old file were written over in
        // place, its tail would remain and the value read back would be too long.
        ASSERT_TRUE(store.write("kitelane.localState.v1", "{\"short\":\"文本\"}"));
        ASSERT_TRUE(store.write("kitelane.deviceId.v1", ""));
    }
    FileKeyValueStore store(folder);
    EXPECT_EQ(store.read("kitelane.locale"), "en-US");
    EXPECT_EQ(store.read("kitelane.localState.v1"), "{\"short\":\"文本\"}");
    EXPECT_EQ(store.read("kitelane.deviceId.v1"), "");  // empty, not absent
    EXPECT_EQ(filesIn(folder), 3u);                     // no temporary files left behind
    auto mode = std::filesystem::status(folder / "kitelane.locale").permissions();
    EXPECT_EQ(mode & std::filesystem::perms::others_read, std::filesystem::perms::none);
}

TEST(FileKeyValueStore, KeysCannotLeaveTheFolder) {
    TempFolder temp;
    FileKeyValueStore store(temp.path() / "kv");
    // Keys become file names, so those that climb out, name a subfolder, are empty, start with a
    // dot or hold a space are refused for both writing and reading.
    for (const char* key : {"../escape", "a/b", "", ".hidden", "..", "key with space"}) {
        EXPECT_FALSE(store.write(key, "x")) << key;
        EXPECT_EQ(store.read(key), std::nullopt) << key;
    }
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "escape"));
}

TEST(FileKeyValueStore, FailuresAreReportedOrReadAsAbsent) {
    TempFolder temp;
    // A file where the folder should be.
    std::ofstream(temp.path() / "blocked") << "not a folder";
    FileKeyValueStore blocked(temp.path() / "blocked" / "kv");
    Status<std::string> written = blocked.write("kitelane.locale", "en-US");
    ASSERT_FALSE(written);
    // The message has to name the path concerned, so that a reader of the log can find the
    // obstacle.
    EXPECT_NE(written.error().find("blocked"), std::string::npos) << written.error();
    EXPECT_EQ(blocked.read("kitelane.locale"), std::nullopt);
    std::string kept;
    std::getline(std::ifstream(temp.path() / "blocked"), kept);
    EXPECT_EQ(kept, "not a folder");  // nothing was removed

    // A value that is a folder, not a file, reads as absent.
    FileKeyValueStore store(temp.path() / "kv");
    std::filesystem::create_directories(temp.path() / "kv" / "kitelane.locale");
    EXPECT_EQ(store.read("kitelane.locale"), std::nullopt);
    // The folder in the key's place cannot be replaced by a file, so the write reports failure and
    // the folder stays.
    EXPECT_FALSE(store.write("kitelane.locale", "en-US"));
    EXPECT_EQ(filesIn(temp.path() / "kv"), 1u);  // the failed write left no temporary file

    if (::geteuid() != 0) {  // root writes through permissions
        std::filesystem::create_directories(temp.path() / "ro");
        // Read and execute without write: the folder can be opened and searched, but no file can
        // be created in it.
        std::filesystem::permissions(temp.path() / "ro", std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_exec);
        FileKeyValueStore readOnly(temp.path() / "ro");
        EXPECT_FALSE(readOnly.write("kitelane.locale", "en-US"));
    }
}

TEST(FileKeyValueStore, DefaultFolderFollowsXdgStateHome) {
    const char* savedState = std::getenv("XDG_STATE_HOME");
    const char* savedHome = std::getenv("HOME");
    // The values are copied because setenv may make the pointers from getenv invalid. Afterwards
    // the pointers only tell whether a variable was set, which an empty copy cannot show.
    std::string keepState = savedState ? savedState : "";
    std::string keepHome = savedHome ? savedHome : "";

    struct Case {
        const char* state;
        const char* home;
        const char* expected;  // nullptr: none
    };
    // An empty or relative state folder is passed over in favour of HOME, and a relative HOME is
    // refused as well, which leaves no folder.
    const Case cases[] = {
        {"/x/state", "/x/home", "/x/state/com.kitelane.hub"},
        {"", "/x/home", "/x/home/.local/state/com.kitelane.hub"},
        {"relative/state", "/x/home", "/x/home/.local/state/com.kitelane.hub"},
        {nullptr, "/x/home", "/x/home/.local/state/com.kitelane.hub"},
        {nullptr, nullptr, nullptr},
        {nullptr, "relative", nullptr},
    };
    for (const Case& c : cases) {
        c.state ? ::setenv("XDG_STATE_HOME", c.state, 1) : ::unsetenv("XDG_STATE_HOME");
        c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
        std::optional<std::filesystem::path> folder = defaultHubStateFolder();
        if (c.expected == nullptr) {
            EXPECT_EQ(folder, std::nullopt);
        } else {
            EXPECT_EQ(folder, std::filesystem::path(c.expected));
        }
    }
    // The environment belongs to the whole process, so it is put back for the tests that run
    // later.
    savedState ? ::setenv("XDG_STATE_HOME", keepState.c_str(), 1) : ::unsetenv("XDG_STATE_HOME");
    savedHome ? ::setenv("HOME", keepHome.c_str(), 1) : ::unsetenv("HOME");
}

}  // namespace
}  // namespace kl
