// Placing a package: the fuzzed bytes are the downloaded package of a tool that is already
// installed. Whatever they hold, nothing outside the tool's folder changes (a sentinel file
// beside the data folder, and every other file of the sandbox), every link in the placed
// version stays inside it, and a failure leaves the previous version in place.

#include <cstdlib>
#include <filesystem>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/tool_folders.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/file_bytes.h"

namespace {

namespace fs = std::filesystem;

struct Sandbox {
    fs::path root;
    fs::path data;
    fs::path package;
    fs::path sentinel;
    fs::path tool;
};

// A new file each time, as each download is: the previous package may live on as the
// installed tool's file (a single executable is placed by a hard link).
void writeAll(const fs::path& path, std::string_view bytes) {
    std::error_code ignored;
    fs::remove(path, ignored);
    kl::testing::writeFileBytes(path, bytes);
}

// Every path under the sandbox except the placed tool's own folder, links not followed.
std::set<std::string> outsideTheTool(const Sandbox& box) {
    std::set<std::string> paths;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(box.root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->path() == box.tool) {
            it.disable_recursion_pending();
            continue;
        }
        paths.insert(it->path().lexically_relative(box.root).string());
    }
    return paths;
}

const Sandbox& sandbox() {
    static const Sandbox box = [] {
        // Memory-backed when there is one: a run creates and removes a folder per input.
        const char* base = std::getenv("KL_FUZZ_TMPDIR");
        fs::path parent = base != nullptr                ? fs::path(base)
                          : fs::is_directory("/dev/shm") ? fs::path("/dev/shm")
                                                         : fs::temp_directory_path();
        std::string pattern = (parent / "kl-fuzz-archive-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            kl::fuzz::finding("cannot make the sandbox");
        }
        Sandbox b;
        b.root = pattern;
        b.data = b.root / "com.kitelane.hub";
        b.package = b.root / "package";
        b.sentinel = b.root / "sentinel.txt";
        b.tool = b.data / "installed-tools" / "tool";
        writeAll(b.sentinel, "must never change");
        fs::create_directories(b.data);
        std::atexit([] { fs::remove_all(sandbox().root); });
        return b;
    }();
    return box;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kl;
    const Sandbox& box = sandbox();
    // The previous version, placed fresh for every input.
    if (!removeInstalledTool(box.data, "tool")) {
        fuzz::finding("the previous version cannot be removed");
    }
    writeAll(box.package, "previous version");
    if (!placePackage(box.data, "tool", box.package, "tool.exe")) {
        fuzz::finding("the previous version cannot be placed");
    }
    std::set<std::string> before = outsideTheTool(box);

    writeAll(box.package, fuzz::textOf(data, size));
    Status<std::string> placed =
        placePackage(box.data, "tool", box.package, "tool.exe", ArchiveLimits{200, 1u << 20});

    fuzz::require(kl::testing::fileBytes(box.sentinel) == "must never change",
                  "the sentinel file changed");
    fuzz::require(outsideTheTool(box) == before, "something changed outside the tool's folder");
    fs::path current = box.tool / "current";
    std::error_code error;
    fs::path base = fs::canonical(current, error);
    fuzz::require(!error, "the tool has no current version");
    if (!placed) {
        fuzz::require(kl::testing::fileBytes(current / "tool.exe") == "previous version",
                      "a failed placement changed the previous version");
    }
    for (auto it = fs::recursive_directory_iterator(box.tool, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        fuzz::require(it->path().parent_path() != box.tool || it->path().filename() == "current",
                      "a staging folder was left behind");
        if (it->is_symlink()) {
            fs::path resolved = fs::weakly_canonical(it->path(), error);
            auto [end, unused] =
                std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
            fuzz::require(error || end == base.end(), "a placed link leads outside the tool");
        }
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) == 0) {
            fuzz::require(S_ISDIR(info.st_mode) || S_ISREG(info.st_mode) || S_ISLNK(info.st_mode),
                          "a special file was placed");
            // A link's own mode means nothing (it is always 0777).
            fuzz::require(
                S_ISLNK(info.st_mode) || (info.st_mode & (S_ISUID | S_ISGID | S_IWOTH)) == 0,
                "a placed file is set-id or writable by others");
        }
    }
    return 0;
}
