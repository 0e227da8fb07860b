// The devserver's demo packages: package paths, catalogue entries filled from the index, and
// the catalogue faults about one tool's package.

#include "devserver/demo_packages.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/state/temp_folder.h"

namespace kl::devserver {
namespace {

// Checks how the package index and a fault plan change a catalogue, and which package paths lead
// to a file. filled turns fault text into a plan, applies it with these packages to kCatalogue and
// returns the parsed result. The tests read that result by position, so the order of entries in
// kCatalogue must not change: the first manifest's second package is the Windows one. The last
// test uses a real folder instead.
const std::vector<DemoPackage> kPackages = {
    {"ocr", "1.0", "ocr/1.0/ocr-1.0.zip", 1234, std::string(64, 'a'), "00ff00ff", "ed25519"},
    {"ocr", "0.9", "ocr/0.9/ocr-0.9.zip", 999, std::string(64, 'b'), "0a0b", "ed25519"},
};

// Version 2.0 has no package in the index and the macOS entry is for another platform, so both
// show what must stay untouched. "w" and "old" mark entries that were not filled.
const char* kCatalogue = R"({"manifests":[
    {"id":"ocr","version":"1.0","packages":[{"platform":"macos","downloadUrl":"m"},
                                            {"platform":"windows","downloadUrl":"w","sizeBytes":0,
                                             "sha256":"0","signature":"","signatureAlgorithm":"ed25519"}]},
    {"id":"ocr","version":"2.0","packages":[{"platform":"windows","downloadUrl":"old"}]}]})";

Json filled(const std::string& faults) {
    Result<FaultedPath, std::string> parsed = parseFaultPath("/_fault/" + faults + "/x");
    EXPECT_TRUE(parsed) << parsed.error();
    // An ASSERT cannot be used in a function that returns a value, so a parse error is reported
    // above and an empty plan carries the test on.
    FaultPlan plan = parsed ? parsed->plan : FaultPlan{};
    return parseJson(withDemoPackages(kCatalogue, kPackages, "http://127.0.0.1:9", plan)).value();
}

TEST(DemoPackages, FillsTheWindowsEntryOfTheMatchingVersionOnly) {
    Json document = filled("tag=plain");
    const Json& entry = document["manifests"][0]["packages"][1];
    EXPECT_EQ(entry["downloadUrl"], "http://127.0.0.1:9/kitelane/packages/ocr/1.0/ocr-1.0.zip");
    EXPECT_EQ(entry["sizeBytes"], 1234);
    EXPECT_EQ(entry["sha256"], std::string(64, 'a'));
    EXPECT_EQ(entry["signature"], "00ff00ff");
    EXPECT_EQ(document["manifests"][0]["packages"][0]["downloadUrl"], "m");
    EXPECT_EQ(document["manifests"][1]["packages"][0]["downloadUrl"], "old");
}

TEST(DemoPackages, CatalogueFaultsChangeOnlyTheNamedTool) {
    struct Case {
        std::string faults;
        std::string member;
        std::string value;
    };
    // The bad digest differs in its first digit, the bad signature in its third byte (00 becomes
    // 5a), and both keep their length. In package-faults "~" separates the tool and its faults,
    // which reach the download URL joined by commas. The last case names another tool, so the
    // digest stays.
    const Case cases[] = {
        {"bad-digest=ocr", "sha256", "0" + std::string(63, 'a')},
        {"bad-signature=ocr", "signature", "00ff5aff"},
        {"empty-signature=ocr", "signature", ""},
        {"package-faults=ocr~status=404~times=2", "downloadUrl",
         "http://127.0.0.1:9/_fault/status=404,times=2/kitelane/packages/ocr/1.0/ocr-1.0.zip"},
        {"bad-digest=other", "sha256", std::string(64, 'a')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(filled(c.faults)["manifests"][0]["packages"][1][c.member], c.value) << c.faults;
    }
    // In turn: no tool named, a tool without faults, an unknown fault, and faults without a tool.
    for (std::string bad : {"bad-digest", "package-faults=ocr", "package-faults=ocr~explode",
                            "package-faults=~status=404"}) {
        EXPECT_FALSE(parseFaultPath("/_fault/" + bad + "/x")) << bad;
    }
}

TEST(DemoPackages, AnOfferedVersionComesWithItsOwnPackage) {
    // The index holds 0.9 although the catalogue does not, so the digest of b's shows that the
    // package was chosen by the offered version.
    Json document = filled("offer-version=ocr~0.9");
    const Json& first = document["manifests"][0];
    EXPECT_EQ(first["version"], "0.9");
    EXPECT_EQ(first["packages"][1]["downloadUrl"],
              "http://127.0.0.1:9/kitelane/packages/ocr/0.9/ocr-0.9.zip");
    EXPECT_EQ(first["packages"][1]["sha256"], std::string(64, 'b'));
    // The catalogue's other entry of the same id is offered at that version too, and gets
    // the same package.
    EXPECT_EQ(document["manifests"][1]["version"], "0.9");
    // A version without a package keeps the placeholder entry.
    Json unknown = filled("offer-version=ocr~3.0");
    EXPECT_EQ(unknown["manifests"][0]["version"], "3.0");
    EXPECT_EQ(unknown["manifests"][0]["packages"][1]["downloadUrl"], "w");
}

TEST(DemoPackages, PackagePathsArePlainNamesInsideTheFolder) {
    testing::TempFolder folder;
    std::filesystem::create_directories(folder.path() / "ocr" / "1.0");
    std::ofstream(folder.path() / "ocr" / "1.0" / "ocr-1.0.zip") << "zip";
    EXPECT_EQ(packageFile(folder.path(), "ocr/1.0/ocr-1.0.zip"),
              folder.path() / "ocr" / "1.0" / "ocr-1.0.zip");
    // The folder "ocr/1.0" exists but is no file. The paths with "ocr/../ocr" and "ocr//1.0" would
    // reach the real package if the system resolved them, so they must be refused for their
    // spelling and not because a file is missing.
    for (std::string path : {"ocr/1.0", "../ocr/1.0/ocr-1.0.zip", "ocr/../ocr/1.0/ocr-1.0.zip",
                             "ocr//1.0/ocr-1.0.zip", "/etc/passwd", "ocr/1.0/ocr 1.0.zip", ""}) {
        EXPECT_FALSE(packageFile(folder.path(), path)) << path;
    }
}

}  // namespace
}  // namespace kl::devserver
