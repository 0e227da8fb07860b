// The local state file when things around it go wrong: a folder flush that fails after the new
// text is in place, a file that is there but cannot be read, a file the interface could not
// use, and other users on the same machine.
//
// This executable has its own fsync: it forwards to the system call, or fails for folders
// while a test asks it to, so the flush after the rename can fail on demand.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "host/host_commands.h"
#include "host/io_error.h"
#include "host/state_store.h"
#include "test_support.h"

namespace {
std::atomic<int> g_folderSyncError{0};
}  // namespace

extern "C" int fsync(int fd) {
    int error = g_folderSyncError.load();
    struct stat st {};
    if (error != 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = error;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace kl::host {
namespace {

namespace fs = std::filesystem;
using testing::environmentWithDataHome;
using testing::readBytes;
using testing::TempFolder;
using testing::writeBytes;

class StateFileSafety : public ::testing::Test {
public:  // the cases below prepare the folders through the fixture
    ~StateFileSafety() override { g_folderSyncError = 0; }

    mode_t modeOf(const fs::path& path) const {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    TempFolder temp;
    Environment env = environmentWithDataHome(temp.path() / "data");
    fs::path folder = temp.path() / "data" / "com.kitelane.hub";
    fs::path file = folder / "local-state.json";
    std::vector<std::string> warnings;
    HostCommands commands{env, [this](std::string_view line) { warnings.emplace_back(line); }};
};

TEST_F(StateFileSafety, AFolderFlushThatFailsAfterTheRenameIsASuccessWithAWarning) {
    ASSERT_TRUE(commands.run("write_local_state", Json{{"payload", "old"}}).ok());
    ASSERT_TRUE(warnings.empty());

    g_folderSyncError = EIO;
    HostCommands::Reply reply = commands.run("write_local_state", Json{{"payload", "new"}});
    ASSERT_TRUE(reply.ok()) << reply.error() << " although the new text is in place";
    EXPECT_EQ(*reply, Json(nullptr));
    EXPECT_EQ(readBytes(file), "new");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(ioErrorText(EIO)), std::string::npos) << warnings[0];
    EXPECT_EQ(entries(), std::vector<std::string>{"local-state.json"});
}

TEST_F(StateFileSafety, FolderAndFileArePrivateToTheUser) {
    ::mode_t before = ::umask(022);
    ASSERT_TRUE(writeLocalState("{}", env, nullptr).ok());
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);

    // A folder and a file left by an older version with the default modes.
    ::chmod(folder.c_str(), 0755);
    ::chmod(file.c_str(), 0644);
    ASSERT_TRUE(writeLocalState("{\"again\":1}", env, nullptr).ok());
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);

    // Missing parents are made private too.
    Environment deep = environmentWithDataHome(temp.path() / "x" / "y");
    ASSERT_TRUE(writeLocalState("{}", deep, nullptr).ok());
    EXPECT_EQ(modeOf(temp.path() / "x"), 0700u);
    EXPECT_EQ(modeOf(temp.path() / "x" / "y" / "com.kitelane.hub"), 0700u);
    ::umask(before);
}

TEST_F(StateFileSafety, OnlyAMissingFileReadsAsNoDocument) {
    struct Case {
        const char* name;
        std::function<Environment(StateFileSafety&)> prepare;
        bool absent;
    };
    const Case cases[] = {
        {"no folder", [](StateFileSafety& t) { return t.env; }, true},
        {"a folder without the file",
         [](StateFileSafety& t) {
             fs::create_directories(t.folder);
             return t.env;
         },
         true},
        {"a plain file where the hub folder belongs",
         [](StateFileSafety& t) {
             fs::create_directories(t.folder.parent_path());
             writeBytes(t.folder, "x");
             return t.env;
         },
         true},
        // The file's entry is there but leads nowhere it can be read from.
        {"a link that loops",
         [](StateFileSafety& t) {
             fs::create_directories(t.folder);
             fs::create_symlink("local-state.json", t.file);
             return t.env;
         },
         false},
        {"a path too long to look up",
         [](StateFileSafety& t) {
             return environmentWithDataHome(t.temp.path() / std::string(5000, 'n'));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(folder.parent_path(), ignored);
        Environment used = c.prepare(*this);
        auto read = readLocalState(used);
        if (c.absent) {
            ASSERT_TRUE(read.ok()) << read.error();
            EXPECT_FALSE(read->has_value());
        } else {
            ASSERT_FALSE(read.ok()) << "taken for a missing file";
            EXPECT_NE(read.error().find(" (os error "), std::string::npos) << read.error();
        }
    }
}

TEST_F(StateFileSafety, AnUnusableFileIsSetAsideUnderANameOfItsOwn) {
    EXPECT_EQ(*commands.run("set_aside_local_state", Json(nullptr)), Json(nullptr))
        << "no file: nothing to keep";

    const std::string first = "{\"version\":2}";
    ASSERT_TRUE(writeLocalState(first, env, nullptr).ok());
    ::chmod(file.c_str(), 0644);
    HostCommands::Reply kept = commands.run("set_aside_local_state", Json::object());
    ASSERT_TRUE(kept.ok()) << kept.error();
    ASSERT_TRUE(kept->is_string());
    fs::path keptPath = kept->get<std::string>();
    EXPECT_EQ(keptPath.parent_path(), folder);
    EXPECT_TRUE(keptPath.filename().string().starts_with("local-state.json.bad-")) << keptPath;
    EXPECT_EQ(readBytes(keptPath), first);
    EXPECT_EQ(modeOf(keptPath), 0600u);
    EXPECT_FALSE(fs::exists(file));

    // A second one within the same second gets a name of its own; the first stays.
    writeBytes(file, "\xC3\x28 not UTF-8");
    HostCommands::Reply second = commands.run("set_aside_local_state", Json(nullptr));
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_NE(second->get<std::string>(), keptPath.string());
    EXPECT_EQ(readBytes(keptPath), first);
    EXPECT_EQ(readBytes(second->get<std::string>()), "\xC3\x28 not UTF-8");

    // The next write makes a fresh file beside them.
    ASSERT_TRUE(writeLocalState("{}", env, nullptr).ok());
    EXPECT_EQ(entries().size(), 3u);
}

}  // namespace
}  // namespace kl::host
