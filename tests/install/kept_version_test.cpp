// The version an update replaces is kept beside `current`, a rollback puts it back without the
// network, and whatever moment a crash picks during a rollback, the next start finds one
// complete version in place and at most one kept beside it.

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "platform/tool_folders.h"
#include "tests/state/temp_folder.h"

namespace kl {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// A missing file gives an empty string instead of an error, so a check on a version that is not
// there fails as a plain mismatch.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A receipt as the hub writes it; only its digest matters to the folders.
std::string receiptFor(char digit) {
    // A SHA-256 digest is 64 hex characters, so one repeated digit makes a well-formed digest that
    // is easy to tell apart: 'a' stands for v1 and 'b' for v2 throughout these tests.
    return R"({"receiptVersion":1,"toolId":"ocr","packageSha256":")" + std::string(64, digit) +
           R"("})";
}

// One tool's folders under a temporary data folder. Each path is built from the one declared
// before it, so the order of the members matters. The tool's own folder appears only with the
// first placement or written file, and names() throws before that.
struct Tool {
    TempFolder temp;
    fs::path data = temp.path() / "com.kitelane.hub";
    fs::path folder = data / "installed-tools" / "ocr";
    fs::path current = folder / "current";
    fs::path kept = folder / "previous";

    Tool() { fs::create_directories(data); }

    // Places a single-file package whose program text is `version`, with a receipt whose
    // digest is `digit` repeated (none when digit is 0).
    void place(const std::string& version, char digit) {
        // A new file each time, as a download is: a single-file package is linked into place.
        fs::path package = temp.path() / "package";
        // The installed program may be a hard link to this file. Overwriting it in place would
        // then also change the version already installed, so v1 would turn into v2 before the
        // update happens.
        fs::remove(package);
        writeFile(package, version);
        Status<std::string> placed =
            placePackage(data, "ocr", package, "ocr.exe", {}, digit ? receiptFor(digit) : "");
        // This returns from place() only; the calling test carries on and fails at its own checks.
        ASSERT_TRUE(placed) << placed.error();
    }

    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder)) {
            out.insert(entry.path().filename().string());
        }
        return out;
    }
    std::string currentVersion() const { return readFile(current / "ocr.exe"); }
    std::string keptVersion() const { return readFile(kept / "ocr.exe"); }
};

TEST(KeptVersion, AnUpdateKeepsOnlyTheVersionItReplaced) {
    Tool tool;
    tool.place("v1", 'a');
    EXPECT_EQ(tool.names(), std::set<std::string>{"current"}) << "a first install keeps nothing";

    tool.place("v2", 'b');
    EXPECT_EQ(tool.currentVersion(), "v2");
    EXPECT_EQ(tool.keptVersion(), "v1");
    EXPECT_EQ(readFile(tool.kept / ".kitelane-receipt.json"), receiptFor('a'))
        << "the kept version carries its own receipt";

    tool.place("v3", 'c');
    EXPECT_EQ(tool.currentVersion(), "v3");
    EXPECT_EQ(tool.keptVersion(), "v2") << "one step back, never two";
    // Comparing the full set of names also shows that no staging folder is left behind.
    EXPECT_EQ(tool.names(), (std::set<std::string>{"current", "previous"}));

    std::vector<KeptFolder> kept = keptFolders(tool.data);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].toolId, "ocr");
    // The size covers the program and its receipt: the two characters of "v2" plus the length of
    // the receipt text with digest 'b'.
    EXPECT_EQ(kept[0].bytes, 2 + receiptFor('b').size());
}

TEST(KeptVersion, AVersionWithoutAReceiptIsNotKept) {
    Tool tool;
    tool.place("v1", 0);  // placed before receipts existed
    tool.place("v2", 'b');
    // v1 had no receipt, so the update to v2 dropped it instead of keeping it, and the rollback
    // below has nothing to return to.
    EXPECT_EQ(tool.names(), std::set<std::string>{"current"});
    EXPECT_FALSE(rollBackTool(tool.data, "ocr"));
    EXPECT_EQ(tool.currentVersion(), "v2");
}

TEST(KeptVersion, RollbackSwapsTheKeptVersionBackAndDropsTheNewerOne) {
    for (bool exchange : {true, false}) {
        SCOPED_TRACE(exchange ? "exchanging rename" : "two renames");
        // The switch applies beyond this one tool, so each pass sets it back at its end. With it
        // on, the rollback has to manage with two plain renames.
        setExchangeRenameDisabledForTesting(!exchange);
        Tool tool;
        tool.place("v1", 'a');
        tool.place("v2", 'b');
        bool sawOldInPlace = false;
        // The callback runs inside rollBackTool, and reading the file there shows that v1 is
        // already in place at that moment, not just after the call has returned.
        Status<std::string> done = rollBackTool(
            tool.data, "ocr", [&] { sawOldInPlace = readFile(tool.current / "ocr.exe") == "v1"; });
        ASSERT_TRUE(done) << done.error();
        EXPECT_TRUE(sawOldInPlace);
        EXPECT_EQ(tool.currentVersion(), "v1");
        EXPECT_EQ(readFile(tool.current / ".kitelane-receipt.json"), receiptFor('a'));
        EXPECT_EQ(tool.names(), std::set<std::string>{"current"});
        EXPECT_FALSE(rollBackTool(tool.data, "ocr")) << "nothing is kept any more";
        EXPECT_EQ(tool.currentVersion(), "v1");
        setExchangeRenameDisabledForTesting(false);
    }
}

TEST(KeptVersion, RollbackRefusesWhatItCannotDoAndChangesNothing) {
    struct Case {
        std::string name;
        std::function<void(Tool&)> setUp;
        std::string toolId = "ocr";
    };
    // A rollback needs a readable receipt in the kept folder, a version in `current` to replace,
    // and an id that is a plain folder name. The last case would step out of the folder for
    // installed tools if it were joined to the path.
    const Case cases[] = {
        {"nothing kept", [](Tool& t) { t.place("v1", 'a'); }},
        {"kept receipt unreadable",
         [](Tool& t) {
             t.place("v1", 'a');
             t.place("v2", 'b');
             writeFile(t.kept / ".kitelane-receipt.json", "{not json");
         }},
        {"no current",
         [](Tool& t) { writeFile(t.kept / ".kitelane-receipt.json", receiptFor('a')); }},
        {"tool id that is not a folder name", [](Tool& t) { t.place("v1", 'a'); }, "../ocr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tool tool;
        c.setUp(tool);
        std::set<std::string> before = tool.names();
        EXPECT_FALSE(rollBackTool(tool.data, c.toolId));
        EXPECT_EQ(tool.names(), before);
    }
}

TEST(KeptVersion, FreeingRemovesOnlyTheKeptVersionAndUninstallRemovesBoth) {
    Tool tool;
    tool.place("v1", 'a');
    tool.place("v2", 'b');
    ASSERT_TRUE(removeKeptVersion(tool.data, "ocr"));
    EXPECT_EQ(tool.names(), std::set<std::string>{"current"});
    EXPECT_TRUE(keptFolders(tool.data).empty());
    EXPECT_TRUE(removeKeptVersion(tool.data, "ocr")) << "nothing kept is not an error";
    EXPECT_TRUE(removeKeptVersion(tool.data, "other"));
    // A well-formed id with nothing installed succeeds above, but an id that would lead to a
    // parent folder is refused.
    EXPECT_FALSE(removeKeptVersion(tool.data, ".."));

    // Placing v3 moves v2 into the kept folder, so that the uninstall has both versions to remove.
    tool.place("v3", 'c');
    ASSERT_TRUE(fs::exists(tool.kept));
    ASSERT_TRUE(removeInstalledTool(tool.data, "ocr"));
    EXPECT_FALSE(fs::exists(tool.folder));
}

// The layouts a rollback leaves between its steps, and what the next start makes of each:
// the rollback either happened (the older version in place, nothing kept) or did not (the
// newer version in place, the older one kept), never anything in between.
TEST(KeptVersion, TheNextStartFinishesOrUndoesAnInterruptedRollback) {
    // The folder name carries the digest of the version being restored, which tells the two
    // outcomes apart. If `current` has digest 'a', the rollback took effect and whatever lies in
    // this folder is dropped. If `current` has digest 'b', it did not, and the folder goes back to
    // being the kept version.
    const std::string older = std::string(".rollback-") + std::string(64, 'a');
    struct Case {
        std::string name;
        // folder → (program text, receipt digit)
        std::vector<std::pair<std::string, std::pair<std::string, char>>> layout;
        std::string inPlace;
        std::string keptAfter;  // empty: nothing kept
    };
    const Case cases[] = {
        {"the kept version renamed for the rollback",
         {{"current", {"v2", 'b'}}, {older, {"v1", 'a'}}},
         "v2",
         "v1"},
        {"exchanged, the newer version not yet removed",
         {{"current", {"v1", 'a'}}, {older, {"v2", 'b'}}},
         "v1",
         ""},
        {"two renames: current moved aside, the kept version not yet in",
         {{".staging-Ab12Cd.previous", {"v2", 'b'}}, {older, {"v1", 'a'}}},
         "v2",
         "v1"},
        {"two renames: the kept version in, the newer one still aside",
         {{"current", {"v1", 'a'}}, {".staging-Ab12Cd.previous", {"v2", 'b'}}},
         "v1",
         ""},
        {"the newer version half removed", {{"current", {"v1", 'a'}}, {older, {"", 0}}}, "v1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tool tool;
        // An empty program text makes a bare folder and digit 0 leaves out the receipt; together
        // they stand for a removal that was cut short.
        for (const auto& [name, content] : c.layout) {
            if (!content.first.empty()) {
                writeFile(tool.folder / name / "ocr.exe", content.first);
            } else {
                fs::create_directories(tool.folder / name);
            }
            if (content.second) {
                writeFile(tool.folder / name / ".kitelane-receipt.json",
                          receiptFor(content.second));
            }
        }
        repairInterruptedPlacements(tool.data);
        EXPECT_EQ(tool.currentVersion(), c.inPlace);
        if (c.keptAfter.empty()) {
            EXPECT_EQ(tool.names(), std::set<std::string>{"current"});
        } else {
            EXPECT_EQ(tool.names(), (std::set<std::string>{"current", "previous"}));
            EXPECT_EQ(tool.keptVersion(), c.keptAfter);
            // Rolling back once more shows that the repaired folder is complete, receipt included,
            // and not merely named correctly.
            Status<std::string> again = rollBackTool(tool.data, "ocr");
            EXPECT_TRUE(again) << "the kept version can still be rolled back to";
            EXPECT_EQ(tool.currentVersion(), c.keptAfter);
        }
    }
}

}  // namespace
}  // namespace kl
