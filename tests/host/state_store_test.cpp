// The local state file with real files in a private folder. Built for Linux and for Windows
// (tests/windows); the error codes below are where the two differ.

#include "host/state_store.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#endif

namespace kl::host {
namespace {

namespace fs = std::filesystem;
using testing::environmentWithDataHome;
using testing::readBytes;
using testing::systemErrorText;
using testing::TempFolder;
using testing::writeBytes;

#ifdef _WIN32
constexpr int kFileWhereFolderBelongs = ERROR_ALREADY_EXISTS;
constexpr int kReadingAFolder = ERROR_ACCESS_DENIED;
// Windows does not replace a file that someone has open (Wine, and Windows without the
// POSIX rename semantics of its newer releases): the write is refused whole.
constexpr bool kReplacingAnOpenFileFails = true;
constexpr int kOpenFile = ERROR_ACCESS_DENIED;
#else
constexpr int kFileWhereFolderBelongs = EEXIST;
constexpr int kReadingAFolder = EISDIR;
constexpr bool kReplacingAnOpenFileFails = false;
constexpr int kOpenFile = 0;

TEST(HubFolders, FollowTheXdgVariablesAndAnswerUnknownPathWithoutThem) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string data;   // empty: "unknown path"
        std::string state;  // empty: "unknown path"
    };
    const Case cases[] = {
        {{{"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}},
         "/d/com.kitelane.hub",
         "/s/com.kitelane.hub"},
        {{{"HOME", "/h"}}, "/h/.local/share/com.kitelane.hub", "/h/.local/state/com.kitelane.hub"},
        {{{"XDG_DATA_HOME", "relative"}, {"XDG_STATE_HOME", ""}, {"HOME", "/h"}},
         "/h/.local/share/com.kitelane.hub",
         "/h/.local/state/com.kitelane.hub"},
        {{{"XDG_DATA_HOME", "/d"}}, "/d/com.kitelane.hub", ""},
        {{{"HOME", "relative"}}, "", ""},
        {{{"HOME", ""}}, "", ""},
        {{}, "", ""},
    };
    for (const Case& c : cases) {
        Environment env = fixedEnvironment(c.env);
        auto data = hubDataFolder(env);
        auto state = hubStateFolder(env);
        EXPECT_EQ(data.ok() ? data->string() : data.error(),
                  c.data.empty() ? "unknown path" : c.data);
        EXPECT_EQ(state.ok() ? state->string() : state.error(),
                  c.state.empty() ? "unknown path" : c.state);
    }
}
#endif

class StateStore : public ::testing::Test {
protected:
    TempFolder temp;
    Environment env = environmentWithDataHome(temp.path() / "data");
    fs::path folder = temp.path() / "data" / "com.kitelane.hub";
    fs::path file = folder / "local-state.json";

    std::vector<std::string> folderEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }
};

TEST_F(StateStore, ReadBeforeAnyWriteAnswersNullAndCreatesNothing) {
    auto text = readLocalState(env);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_FALSE(text->has_value());
    EXPECT_FALSE(fs::exists(temp.path() / "data"));
}

TEST_F(StateStore, GivesBackExactlyTheBytesItWasGiven) {
    const std::string payloads[] = {
        "{\"version\":1}",
        "{\n  \"b\": 2,\r\n\t\"a\": 1\n}\n",  // spacing, line breaks and member order kept
        "\xEF\xBB\xBF{\"bom\":true}",         // a byte-order mark stays the first character
        "{\"name\":\"截图文字识别\",\"emoji\":\"😀\"}",
        std::string("nul\0inside", 10),
        "",
    };
    for (const std::string& payload : payloads) {
        ASSERT_TRUE(writeLocalState(payload, env).ok());
        EXPECT_EQ(readBytes(file), payload);
        auto text = readLocalState(env);
        ASSERT_TRUE(text.ok()) << text.error();
        ASSERT_TRUE(text->has_value()) << "an empty file is text, not a missing document";
        EXPECT_EQ(**text, payload);
    }
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"local-state.json"});
}

TEST_F(StateStore, TheLimitCountsUtf8BytesAndIsCheckedFirst) {
    const std::size_t limit = 1048576;
    ASSERT_TRUE(writeLocalState("previous", env).ok());

    struct Case {
        std::string payload;
        bool accepted;
    };
    std::string thirdOfLimit;
    for (std::size_t i = 0; i < limit / 3; ++i) {
        thirdOfLimit += "状";  // three bytes each
    }
    const Case cases[] = {
        {std::string(limit + 1, 'x'), false},
        {thirdOfLimit + "状", false},  // 1048578 bytes in 349526 characters
        {thirdOfLimit, true},          // 1048575 bytes
        {std::string(limit, 'x'), true},
    };
    std::string expected = "previous";
    for (const Case& c : cases) {
        auto written = writeLocalState(c.payload, env);
        EXPECT_EQ(written.ok(), c.accepted) << c.payload.size() << " bytes";
        if (c.accepted) {
            expected = c.payload;
        } else {
            EXPECT_EQ(written.error(), "本地状态内容超过 1MB 限制");
        }
        EXPECT_EQ(readBytes(file), expected);
    }

    // Even without a data folder, the size is what is reported.
    auto nowhere = writeLocalState(std::string(limit + 1, 'x'), fixedEnvironment({}));
    ASSERT_FALSE(nowhere.ok());
    EXPECT_EQ(nowhere.error(), "本地状态内容超过 1MB 限制");
    auto small = writeLocalState("{}", fixedEnvironment({}));
    ASSERT_FALSE(small.ok());
    EXPECT_EQ(small.error(), "unknown path");
    auto read = readLocalState(fixedEnvironment({}));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), "unknown path");
}

TEST_F(StateStore, BytesThatAreNotUtf8FailTheReadAndStayOnDisk) {
    fs::create_directories(folder);
    const std::string bad = "{\"name\":\"\xC3\x28\"}";
    writeBytes(file, bad);
    auto text = readLocalState(env);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "stream did not contain valid UTF-8");
    EXPECT_EQ(readBytes(file), bad);
}

TEST_F(StateStore, APlainFileWhereTheHubFolderBelongsIsLeftAlone) {
    fs::create_directories(folder.parent_path());
    writeBytes(folder, "not a folder");

    auto written = writeLocalState("{}", env);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), systemErrorText(kFileWhereFolderBelongs));

    auto text = readLocalState(env);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_FALSE(text->has_value());
    EXPECT_TRUE(fs::is_regular_file(folder));
    EXPECT_EQ(readBytes(folder), "not a folder");
}

TEST_F(StateStore, AFolderInPlaceOfTheFileFailsBothWaysWithTheSystemError) {
    fs::create_directories(file / "inside");
    auto text = readLocalState(env);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), systemErrorText(kReadingAFolder));

    auto written = writeLocalState("{}", env);
    ASSERT_FALSE(written.ok());
    EXPECT_NE(written.error().find(" (os error "), std::string::npos) << written.error();
    EXPECT_TRUE(fs::is_directory(file / "inside"));
    // The abandoned write leaves no temporary file behind.
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"local-state.json"});
}

TEST_F(StateStore, CreatesMissingParentFolders) {
    Environment deep = environmentWithDataHome(temp.path() / "a" / "b" / "c");
    ASSERT_TRUE(writeLocalState("{}", deep).ok());
    EXPECT_EQ(readBytes(temp.path() / "a/b/c/com.kitelane.hub/local-state.json"), "{}");
}

TEST_F(StateStore, AReaderNeverSeesAHalfWrittenDocument) {
    // Two large documents of different lengths written in turn while another thread reads
    // without pause: every read must be one of them whole. A write that truncated and refilled
    // the file in place would let the reader see a mix or a short text. Each write starts only
    // once the reader has begun a new read, so the two run side by side in every round, not
    // only when the scheduler happens to let them.
    const std::string first(kLocalStateLimitBytes, 'a');
    const std::string second(kLocalStateLimitBytes * 3 / 4, 'b');
    ASSERT_TRUE(writeLocalState(first, env).ok());
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> readsBegun{0};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            ++readsBegun;
            auto text = readLocalState(env);
            if (!text.ok() || !text->has_value() || (**text != first && **text != second)) {
                ++torn;
            }
        }
    });
    // The reader ends before the test does, whichever way it leaves.
    auto stopReader = [&] {
        done = true;
        if (reader.joinable()) {
            reader.join();
        }
    };
    struct AtExit {
        std::function<void()> run;
        ~AtExit() { run(); }
    } atExit{stopReader};

    std::string last = first;
    std::vector<std::string> failures;
    int refused = 0;
    for (int i = 0; i < 40; ++i) {
        const std::uint64_t seen = readsBegun.load();
        while (readsBegun.load() == seen) {
            std::this_thread::yield();
        }
        const std::string& payload = i % 2 ? first : second;
        auto written = writeLocalState(payload, env);
        if (written.ok()) {
            last = payload;
        } else if (kReplacingAnOpenFileFails && written.error() == systemErrorText(kOpenFile)) {
            ++refused;  // refused whole while the reader had the file open
        } else {
            failures.push_back(written.error());
        }
    }
    stopReader();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(failures, std::vector<std::string>{});
    if (kReplacingAnOpenFileFails) {
        std::cout << "[ note ] " << refused << " of 40 writes met the reader and were refused\n";
    }
    EXPECT_EQ(readBytes(file), last);
}

}  // namespace
}  // namespace kl::host
