// Placing packages on disk: safe extraction of zip, tar and tar.gz archives (hostile ones
// included), the single-executable package, the swap into `current`, and removal.

#include <fstream>
#include <set>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "platform/archive_extract.h"
#include "platform/tool_folders.h"
#include "tests/state/temp_folder.h"
#include "tests/support/file_bytes.h"

namespace kl {
namespace {

namespace fs = std::filesystem;
using testing::fileBytes;
using testing::TempFolder;

// Decides the file type and size writeArchive puts in an entry's header, and whether it reads
// `target`, which it does for Symlink and Hardlink. The data is written by a separate step that
// looks at whether `data` is empty, not at the kind.
enum class Kind { File, Dir, Symlink, Hardlink, Fifo, CharDevice, StreamedFile };

// One archive member to be written. The helpers below and some test cases fill it by position, as
// in {"pipe", Kind::Fifo, "", "", 0644}, so reordering the fields would break those initialisers.
struct Entry {
    std::string name;
    Kind kind = Kind::File;
    std::string data;
    std::string target;  // link target
    // Stored in the header as given, set-id bits included, so a test can ask for 04777 and check
    // what extraction makes of it.
    int perm = 0644;
};

Entry file(std::string name, std::string data, int perm = 0644) {
    return {std::move(name), Kind::File, std::move(data), "", perm};
}
Entry dir(std::string name) {
    return {std::move(name), Kind::Dir, "", "", 0755};
}
// The target goes into the archive as plain text and is not resolved, so it may name a path
// outside the folder or one that does not exist.
Entry symlink(std::string name, std::string target) {
    return {std::move(name), Kind::Symlink, "", std::move(target), 0777};
}
// A hard link's target names a path as the archive sees it, not one relative to the link's own
// folder. The entry has no data of its own.
Entry hardlink(std::string name, std::string target) {
    return {std::move(name), Kind::Hardlink, "", std::move(target), 0644};
}

// Writes an archive with libarchive: "zip", "tar" (pax) or "tar.gz".
void writeArchive(const fs::path& path, const std::string& format,
                  const std::vector<Entry>& entries) {
    // The order matters to libarchive: format, options and filters are set before the file is
    // opened, and each header is written before its data.
    archive* out = archive_write_new();
    if (format == "zip") {
        archive_write_set_format_zip(out);
    } else {
        // Restricted pax writes plain ustar headers where they suffice and adds extended ones for
        // what does not fit, such as long or non-ASCII names.
        archive_write_set_format_pax_restricted(out);
        // Names go into the archive as the bytes given, whatever this process's locale.
        archive_write_set_format_option(out, "pax", "hdrcharset", "BINARY");
        // The gzip filter wraps the same tar stream, so "tar" and "tar.gz" differ only in this
        // outer layer.
        if (format == "tar.gz") {
            archive_write_add_filter_gzip(out);
        }
    }
    // Opening truncates an existing file, so tests can write a second package over the first at
    // the same path. A failed ASSERT returns from this helper only: the test is marked as failed,
    // but its body goes on.
    ASSERT_EQ(archive_write_open_filename(out, path.c_str()), ARCHIVE_OK);
    for (const Entry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, static_cast<mode_t>(e.perm));
        // A fixed time keeps the entry headers independent of the clock.
        archive_entry_set_mtime(entry, 1780918624, 0);
        // There is no default branch, so a new Kind needs its own case here, or its entry would be
        // written without a file type.
        switch (e.kind) {
            case Kind::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                // The size has to be known before the header is written, because a tar header
                // carries it ahead of the data.
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
                break;
            case Kind::StreamedFile:
                // No size in the header: a zip entry then declares its length only after the
                // data (in a data descriptor), as a streaming archiver writes it.
                archive_entry_set_filetype(entry, AE_IFREG);
                break;
            case Kind::Dir:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case Kind::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.target.c_str());
                break;
            case Kind::Hardlink:
                // libarchive describes a hard link as a regular file with a link path set. The
                // size is 0 because the content belongs to the target.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.target.c_str());
                archive_entry_set_size(entry, 0);
                break;
            case Kind::Fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
            case Kind::CharDevice:
                // This only records a device in the header. No device node is created while
                // writing, so the test needs no special rights to build the archive.
                archive_entry_set_filetype(entry, AE_IFCHR);
                archive_entry_set_rdevmajor(entry, 1);
                archive_entry_set_rdevminor(entry, 3);
                break;
        }
        // Requires ARCHIVE_OK exactly, so a mere warning, for example about a name that could not
        // be converted, also fails the test instead of leaving an entry that differs from the one
        // asked for.
        ASSERT_EQ(archive_write_header(out, entry), ARCHIVE_OK) << e.name;
        if (!e.data.empty()) {
            // The call returns the number of bytes accepted, or a negative value on error.
            // Comparing it with the full length catches a short write as well.
            ASSERT_EQ(archive_write_data(out, e.data.data(), e.data.size()),
                      static_cast<la_ssize_t>(e.data.size()));
        }
        archive_entry_free(entry);
    }
    // Closing writes the tail of the archive, such as the zip central directory or the tar end
    // blocks, so the file is not complete before this and late write errors show up here.
    ASSERT_EQ(archive_write_close(out), ARCHIVE_OK);
    archive_write_free(out);
}

// Every path under `root`, relative, links not followed.
std::set<std::string> tree(const fs::path& root) {
    // A sorted set makes two listings comparable with ==, whatever order the file system returns
    // the names in.
    std::set<std::string> paths;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        // The relative path is worked out from the text alone. fs::relative would resolve symlinks
        // first and list a link under its target's name.
        paths.insert(it->path().lexically_relative(root).string());
    }
    return paths;
}

// Reads the mode of the path itself, not of a link's target. The struct starts zeroed, so a path
// that cannot be read gives 0, which matches none of the modes the tests expect.
int permissionsOf(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    // The mask keeps the set-id and sticky bits beside the usual nine: a file left set-user-ID
    // would give 04755 and fail a comparison with 0755.
    return static_cast<int>(info.st_mode & 07777);
}

// A temporary root holding the staging folder and, beside it, a folder that must stay as it
// is.
struct Sandbox {
    // Must stay the first member, because the initialisers of the paths below call temp.path() and
    // members are initialised in order of declaration.
    TempFolder temp;
    fs::path staging = temp.path() / "root" / "staging";
    fs::path outside = temp.path() / "root" / "outside";
    // Lies beside "root", so once written it appears in outsideStaging() as "package". The
    // constructor does not create it.
    fs::path archive = temp.path() / "package";

    Sandbox() {
        fs::create_directories(staging);
        fs::create_directories(outside);
        // The unnamed stream closes at the end of this statement, so the text is on disk before a
        // test reads it.
        std::ofstream(outside / "keep.txt") << "untouched";
    }
    // Everything in the temporary folder that is not in the staging folder.
    std::set<std::string> outsideStaging() const {
        std::set<std::string> all;
        for (const std::string& path : tree(temp.path())) {
            // The prefix drops the staging folder itself as well as its contents. A new sandbox
            // therefore leaves "root", "root/outside" and "root/outside/keep.txt".
            if (!path.starts_with("root/staging")) {
                all.insert(path);
            }
        }
        return all;
    }
};

// ---------------------------------------------------------------------------------------
// Ordinary archives

class Formats : public ::testing::TestWithParam<std::string> {};

// Runs once per format with the same entries. The stored modes differ from the expected ones on
// purpose: 04777 must come out as 0755 and 0600 as 0644, so extraction may not simply copy them.
TEST_P(Formats, ExtractsFoldersFilesAndInnerLinksWithSanePermissions) {
    Sandbox box;
    writeArchive(box.archive, GetParam(),
                 {dir("bin/"), file("bin/tool.exe", "MZ tool", 04777), file("README.txt", "hi"),
                  dir("lib/"), file("lib/data.bin", std::string(70000, 'x'), 0600),
                  symlink("bin/data", "../lib/data.bin")});
    Result<PackageFormat, std::string> format = detectPackageFormat(box.archive);
    ASSERT_TRUE(format);
    EXPECT_EQ(*format, GetParam() == "zip"   ? PackageFormat::Zip
                       : GetParam() == "tar" ? PackageFormat::Tar
                                             : PackageFormat::TarGzip);

    Status<std::string> extracted = extractArchive(box.archive, box.staging);
    ASSERT_TRUE(extracted) << extracted.error();
    // An exact match, so an extra file fails as surely as a missing one. Folders stored as "bin/"
    // are listed without the slash.
    EXPECT_EQ(tree(box.staging), (std::set<std::string>{"README.txt", "bin", "bin/data",
                                                        "bin/tool.exe", "lib", "lib/data.bin"}));
    EXPECT_EQ(fileBytes(box.staging / "bin" / "tool.exe"), "MZ tool");
    // Reads through the extracted symlink: from "bin", "../lib/data.bin" leads to the 70000-byte
    // file, which shows that the link works and not just that it exists.
    EXPECT_EQ(fileBytes(box.staging / "bin" / "data").size(), 70000u);
    EXPECT_EQ(permissionsOf(box.staging / "bin" / "tool.exe"), 0755);  // no set-id bits
    EXPECT_EQ(permissionsOf(box.staging / "lib" / "data.bin"), 0644);
    EXPECT_EQ(permissionsOf(box.staging / "lib"), 0755);
}

INSTANTIATE_TEST_SUITE_P(Archives, Formats, ::testing::Values("zip", "tar", "tar.gz"),
                         [](const ::testing::TestParamInfo<std::string>& format) {
                             std::string name = format.param;
                             // GoogleTest accepts only letters, digits and underscores in a test
                             // name, so "tar.gz" becomes "tar_gz".
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

// Content that is no archive, an empty file included, is still a valid answer, Other. Only a file
// that cannot be read gives an error.
TEST(PackageFormat, OtherBytesAreASingleFile) {
    TempFolder temp;
    // The literal is split after \x7f because the hex escape would otherwise swallow the "E" as
    // another digit. The explicit length of 7 counts 1 + 3 + 3 bytes.
    for (std::string bytes : {std::string("\x7f"
                                          "ELF\x02\x01\x01",
                                          7),
                              std::string("MZ\x90"), std::string()}) {
        std::ofstream(temp.path() / "p", std::ios::binary) << bytes;
        // A failed detection falls back to Zip, which differs from the expected Other, so an error
        // cannot pass for the right answer.
        EXPECT_EQ(detectPackageFormat(temp.path() / "p").valueOr(PackageFormat::Zip),
                  PackageFormat::Other);
    }
    EXPECT_FALSE(detectPackageFormat(temp.path() / "missing"));
}

// ---------------------------------------------------------------------------------------
// Hostile archives: each fails, and nothing appears outside the staging folder.

struct Hostile {
    // Also becomes the test's name through the generator at the end of the list, so it may hold
    // only letters, digits and underscores.
    std::string name;
    std::string format;
    // Takes the sandbox because some cases need absolute paths into its temporary folder, which
    // exists only once the test is running.
    std::function<std::vector<Entry>(const Sandbox&)> entries;
    // Left out by most cases, which then run with the defaults of ArchiveLimits. The cases about
    // size or count set low caps to keep their archives small.
    ArchiveLimits limits = {};
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter. Without it
// the report would print the struct as raw bytes.
void PrintTo(const Hostile& hostile, std::ostream* out) {
    *out << hostile.name;
}

class HostileArchives : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileArchives, AreRefusedWithoutWritingOutside) {
    const Hostile& c = GetParam();
    Sandbox box;
    // Taken before the archive is written, so "package" is added by hand below. What else appears
    // outside staging must then have come from the extraction.
    std::set<std::string> before = box.outsideStaging();
    writeArchive(box.archive, c.format, c.entries(box));
    before.insert("package");

    Status<std::string> extracted = extractArchive(box.archive, box.staging, c.limits);
    // Only the refusal is checked here. Files that extraction may have left inside staging do not
    // matter to this test.
    ASSERT_FALSE(extracted);
    EXPECT_EQ(box.outsideStaging(), before);
    // The listing compares names, not contents, so a write into the existing file, for instance
    // through a hard link, would show up only here.
    EXPECT_EQ(fileBytes(box.outside / "keep.txt"), "untouched");
}

// Gives one-byte files f0 to f(count-1). The names are distinct, so the number of entries is the
// one thing that stands out: 101 of them against a cap of 100.
std::vector<Entry> manyEntries(int count) {
    std::vector<Entry> entries;
    for (int i = 0; i < count; ++i) {
        entries.push_back(file("f" + std::to_string(i), "x"));
    }
    return entries;
}

INSTANTIATE_TEST_SUITE_P(
    Refused, HostileArchives,
    ::testing::Values(
        Hostile{"DotDotPath", "tar",
                [](const Sandbox&) {
                    // The first entry is harmless, so the refusal has to come even when the
                    // archive starts out well.
                    return std::vector<Entry>{file("ok.txt", "fine"), file("../outside/evil", "x")};
                }},
        Hostile{"DotDotInsideZip", "zip",
                [](const Sandbox&) { return std::vector<Entry>{file("a/../../evil", "x")}; }},
        Hostile{"BackslashDotDot", "zip",
                [](const Sandbox&) { return std::vector<Entry>{file("..\\..\\evil", "x")}; }},
        Hostile{"AbsolutePath", "tar",
                [](const Sandbox& box) {
                    // The absolute path lies in the sandbox's own temporary folder, so a file
                    // written there would be seen by outsideStaging() and would not touch the rest
                    // of the machine.
                    return std::vector<Entry>{file((box.temp.path() / "abs-evil").string(), "x")};
                }},
        Hostile{"SymlinkOut", "tar",
                [](const Sandbox&) { return std::vector<Entry>{symlink("link", "../outside")}; }},
        Hostile{"SymlinkAbsolute", "zip",
                [](const Sandbox& box) {
                    return std::vector<Entry>{symlink("link", box.outside.string())};
                }},
        Hostile{"WriteThroughSymlink", "tar",
                [](const Sandbox&) {
                    // The link itself stays inside staging, and so would the file written through
                    // it. The case expects a refusal all the same.
                    return std::vector<Entry>{dir("sub/"), symlink("link", "sub"),
                                              file("link/evil", "x")};
                }},
        Hostile{"SymlinkChainOut", "tar",
                [](const Sandbox&) {
                    // Each link looks inside by its name; resolved on disk the second leaves.
                    return std::vector<Entry>{dir("a/"), symlink("a/m", "."),
                                              symlink("a/l", "m/../..")};
                }},
        Hostile{"HardLinkOut", "tar",
                [](const Sandbox&) {
                    // A hard link would share the outside file's content, so a later write to
                    // "copy" would change keep.txt.
                    return std::vector<Entry>{hardlink("copy", "../outside/keep.txt")};
                }},
        Hostile{"HardLinkAbsolute", "tar",
                [](const Sandbox& box) {
                    return std::vector<Entry>{
                        hardlink("copy", (box.outside / "keep.txt").string())};
                }},
        Hostile{"Fifo", "tar",
                [](const Sandbox&) {
                    // Built directly, since the helpers above cover only files, folders and links.
                    return std::vector<Entry>{Entry{"pipe", Kind::Fifo, "", "", 0644}};
                }},
        Hostile{"Device", "tar.gz",
                [](const Sandbox&) {
                    return std::vector<Entry>{Entry{"null", Kind::CharDevice, "", "", 0666}};
                }},
        Hostile{"TooManyEntries", "zip", [](const Sandbox&) { return manyEntries(101); },
                ArchiveLimits{100, 1u << 30}},
        Hostile{"ZipBomb", "zip",
                [](const Sandbox&) {
                    // 8 MiB of zeros compress to very little, so the package is small and only the
                    // unpacked size breaks the 1 MiB cap.
                    return std::vector<Entry>{file("zeros.bin", std::string(8u << 20, '\0'))};
                },
                ArchiveLimits{100, 1u << 20}},
        Hostile{"ManySmallFilesOverTheByteCap", "tar.gz",
                [](const Sandbox&) {
                    // 20 files of 100000 bytes make 2000000 against a cap of 1000000. No file
                    // exceeds it alone and 20 is below the entry cap of 100, so the sum is what
                    // must be refused.
                    std::vector<Entry> entries;
                    for (int i = 0; i < 20; ++i) {
                        entries.push_back(
                            file("part" + std::to_string(i), std::string(100000, 'z')));
                    }
                    return entries;
                },
                ArchiveLimits{100, 1'000'000}}),
    [](const ::testing::TestParamInfo<Hostile>& hostile) { return hostile.param.name; });

// Goes further than the parameterised cases: besides the refusal, it measures how much disk space
// the extraction took up inside staging.
TEST(HostileArchives, BombsStopAtTheByteCap) {
    // The first bomb breaks the 1048576-byte cap with one file. The second does so with two files
    // of 600000 bytes, each under the cap but 1200000 together.
    const std::vector<Entry> bombs[] = {
        {file("zeros.bin", std::string(32u << 20, '\0'))},
        {file("a", std::string(600'000, 'a')), file("b", std::string(600'000, 'b'))},
    };
    for (const std::vector<Entry>& bomb : bombs) {
        Sandbox box;
        writeArchive(box.archive, "zip", bomb);
        EXPECT_FALSE(extractArchive(box.archive, box.staging, ArchiveLimits{10, 1u << 20}));
        std::uintmax_t allocated = 0;
        for (const auto& entry : fs::recursive_directory_iterator(box.staging)) {
            struct stat info {};
            ::lstat(entry.path().c_str(), &info);
            // st_blocks counts units of 512 bytes actually allocated, so this sums real disk use
            // and not the apparent file lengths.
            allocated += static_cast<std::uintmax_t>(info.st_blocks) * 512;
        }
        EXPECT_LE(allocated, 1u << 20);
    }
}

// Names that Windows reads differently from the archive, and archives too big to unpack:
// refused over an installed tool, with the default limits, which stays installed and starts.
struct Unportable {
    std::string name;
    std::string format;
    // Ties each case to the rule it is meant to break, so a refusal for some other cause fails the
    // test.
    std::string reason;                           // part of the refusal's text
    std::function<std::vector<Entry>()> entries;  // made only when the case runs
};

void PrintTo(const Unportable& c, std::ostream* out) {
    *out << c.name;
}

// Puts a valid ocr.sh in front of the given names, so the package has the entry command it needs
// and the names are what gets it refused. The script prints "v2", which would betray a wrongly
// replaced installation.
std::vector<Entry> entriesNamed(std::vector<std::string> names) {
    std::vector<Entry> entries{file("ocr.sh", "#!/bin/sh\necho v2\n", 0755)};
    for (std::string& name : names) {
        entries.push_back(file(std::move(name), "x"));
    }
    return entries;
}

std::vector<Unportable> unportableArchives() {
    std::vector<Unportable> cases = {
        {"DriveLetterWithSlash", "tar", "outside the folder",
         [] { return entriesNamed({"C:/Windows/evil.dll"}); }},
        {"DriveRelative", "zip", "outside the folder", [] { return entriesNamed({"C:evil.dll"}); }},
        {"UncBackslashes", "tar", "outside the folder",
         [] { return entriesNamed({"\\\\server\\share\\evil.dll"}); }},
        {"UncSlashes", "tar", "outside the folder",
         [] { return entriesNamed({"//server/share/evil.dll"}); }},
        {"DevicePathPrefix", "tar", "outside the folder",
         [] { return entriesNamed({"\\\\?\\C:\\evil.dll"}); }},
        {"BackslashInName", "tar", "backslash", [] { return entriesNamed({"lib\\evil.dll"}); }},
        {"AlternateDataStream", "zip",
         "the character :", [] { return entriesNamed({"ocr.exe:hidden"}); }},
        {"WindowsForbiddenCharacters", "tar", "the character ?",
         [] {
             // Three forbidden names in one archive, but the expected text is about "?", which
             // occurs in the first of them.
             return entriesNamed({"what?.txt", "a|b", "<x>"});
         }},
        {"ControlCharacter", "tar", "control character",
         [] { return entriesNamed({"bell\a.txt"}); }},
        {"LongName", "tar", "longer than 160 bytes",
         [] { return entriesNamed({std::string(kMaxEntryNameBytes + 1, 'n')}); }},
        {"LongDeepPath", "zip", "longer than 160 bytes",
         [] {
             // Gives 40 * 7 + 8 = 288 bytes although no single part is longer than 8, so the limit
             // has to apply to the whole path.
             std::string deep;
             for (int i = 0; i < 40; ++i) {
                 deep += "folder/";
             }
             return entriesNamed({deep + "evil.dll"});
         }},
        {"LongComponent", "tar", "longer than 160 bytes",
         [] { return entriesNamed({std::string(300, 'c') + "/x"}); }},
        {"ReservedCon", "zip", "device name", [] { return entriesNamed({"CON"}); }},
        {"ReservedNulWithExtension", "tar", "device name",
         [] { return entriesNamed({"sub/nul.txt"}); }},
        {"ReservedLowerCaseAux", "tar", "device name", [] { return entriesNamed({"aux.tar.gz"}); }},
        {"ReservedComPort", "zip", "device name", [] { return entriesNamed({"COM1.log"}); }},
        {"ReservedLptPortFolder", "tar", "device name",
         [] { return entriesNamed({"LPT9/readme.txt"}); }},
        {"ReservedSuperscriptPort", "tar", "device name",
         [] { return entriesNamed({"COM\xc2\xb9"}); }},
        {"ReservedConsole", "tar", "device name", [] { return entriesNamed({"CONOUT$"}); }},
        {"ReservedNameBeforeSpaces", "tar", "device name",
         [] { return entriesNamed({"PRN  .txt"}); }},
        {"TrailingDot", "zip", "dot or a space", [] { return entriesNamed({"ocr.exe."}); }},
        {"TrailingSpace", "tar", "dot or a space", [] { return entriesNamed({"ocr.exe "}); }},
        {"FolderWithTrailingDot", "tar", "dot or a space",
         [] { return entriesNamed({"lib./evil.dll"}); }},
        {"FolderWithTrailingSpace", "zip", "dot or a space",
         [] { return entriesNamed({"lib /evil.dll"}); }},
        {"CaseCollision", "zip", "only in case",
         [] {
             return entriesNamed({"Readme.txt", "README.TXT"});
         }},
        {"CaseCollisionOfFolders", "tar", "only in case",
         [] {
             // The file names differ in full. The clash is between the folders "Bin" and "bin",
             // which a file system that ignores case would merge.
             return entriesNamed({"Bin/a.dll", "bin/b.dll"});
         }},
        {"CaseCollisionBeyondAscii", "tar", "only in case",
         [] {
             // The two names differ only in an accented capital, bytes c3 89 against c3 a9 in
             // UTF-8, so folding just A to Z would miss the clash.
             return entriesNamed({"\xc3\x89t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt"});
         }},
        {"CaseCollisionWithTheEntry", "zip", "only in case",
         [] { return entriesNamed({"OCR.SH"}); }},
        {"NotUtf8", "tar", "UTF-8", [] { return entriesNamed({"caf\xe9.txt"}); }},
    };
    // 100001 entries with next to no data and distinct names, so the default entry limit is what
    // stops them, not the byte limit or a name clash.
    cases.push_back({"HundredThousandEntries", "zip", "more than 20000 entries", [] {
                         std::vector<Entry> many{file("ocr.sh", "#!/bin/sh\necho v2\n", 0755)};
                         for (int i = 0; i < 100'000; ++i) {
                             many.push_back(file("f/" + std::to_string(i), ""));
                         }
                         return many;
                     }});
    // 128 MiB of zeros: deflate makes them about 128 KiB, a thousandfold expansion, refused
    // once it passes 64 MiB (and 100 times the archive's size). The tar header declares the
    // size; the zip entry is written as a stream (its size comes after the data) and the
    // central directory tells it.
    cases.push_back({"DecompressionBombDeclared", "tar.gz", "declares more than", [] {
                         return std::vector<Entry>{
                             file("ocr.sh", "#!/bin/sh\necho v2\n", 0755),
                             file("zeros.bin", std::string(128u << 20, '\0'))};
                     }});
    // With the length missing from the local header, the limit has to work on the bytes as they
    // are unpacked. The expected text quotes it: 64 * 1024 * 1024 = 67108864.
    cases.push_back({"DecompressionBombZipStream", "zip", "more than 67108864 bytes", [] {
                         return std::vector<Entry>{file("ocr.sh", "#!/bin/sh\necho v2\n", 0755),
                                                   Entry{"zeros.bin", Kind::StreamedFile,
                                                         std::string(128u << 20, '\0'), "", 0644}};
                     }});
    return cases;
}

// Runs `program` and returns what it printed.
std::string outputOf(const fs::path& program) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
        return "(no pipe)";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, and the child closes the read end,
    // which it does not need.
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, so the result is kept for the
    // message below.
    int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    std::string output;
    char buffer[256];
    // Reads until end of file, which comes only after the parent has closed its own copy of the
    // write end above; otherwise this loop would wait for ever. Reading before waitpid also keeps
    // a child with much output from blocking on a full pipe.
    for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeEnds[0]);
    // Without a child there is nothing to wait for. The text returned cannot equal a script's
    // expected output, so the comparison fails and shows the cause.
    if (spawned != 0) {
        return "(cannot start: " + std::string(std::strerror(spawned)) + ")";
    }
    // Waiting reaps the child, so no zombie stays behind. The exit status itself is not reported.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return output;
}

class UnportableArchives : public ::testing::TestWithParam<Unportable> {};

// Installs v1, offers a refused archive under the same tool id and checks that the disk is as
// before. Running the script at the end shows that v1 is still complete and executable, not merely
// present.
TEST_P(UnportableArchives, AreRefusedAndThePreviousVersionStillStarts) {
    const Unportable& c = GetParam();
    TempFolder temp;
    fs::path data = temp.path() / "com.kitelane.hub";
    fs::path package = temp.path() / "package";
    fs::path sentinel = temp.path() / "sentinel.txt";
    fs::path current = data / "installed-tools" / "ocr" / "current";
    std::ofstream(sentinel) << "untouched";
    writeArchive(package, "zip", {file("ocr.sh", "#!/bin/sh\necho v1\n", 0755)});
    ASSERT_TRUE(placePackage(data, "ocr", package, "ocr.sh"));
    writeArchive(package, c.format, c.entries());
    // Taken after the second archive has replaced the first at the same path, so a later
    // difference can only come from the placePackage call below.
    std::set<std::string> before = tree(temp.path());

    Status<std::string> placed = placePackage(data, "ocr", package, "ocr.sh");
    ASSERT_FALSE(placed);
    EXPECT_NE(placed.error().find(c.reason), std::string::npos) << placed.error();
    // Equal listings also rule out leftovers from the failed attempt, such as a half-filled
    // staging folder.
    EXPECT_EQ(tree(temp.path()), before) << placed.error();
    EXPECT_EQ(fileBytes(sentinel), "untouched");
    EXPECT_EQ(outputOf(current / "ocr.sh"), "v1\n");
}

INSTANTIATE_TEST_SUITE_P(Refused, UnportableArchives, ::testing::ValuesIn(unportableArchives()),
                         [](const ::testing::TestParamInfo<Unportable>& c) {
                             return c.param.name;
                         });

// Guards against rules that refuse too much. The names come close to forbidden ones: "Console.dll"
// and "con-fig.txt" only begin like CON, "COM10.txt" is not COM1, dots and spaces are not at the
// end of a part, and the last name has exactly the permitted length.
TEST(UnportableArchives, OrdinaryNamesStillUnpack) {
    Sandbox box;
    writeArchive(box.archive, "zip",
                 {file("Readme.txt", "a"), file("lib/Console.dll", "b"), file("con-fig.txt", "c"),
                  file(".hidden", "d"), file("v1.2/a b.txt", "e"),
                  file("\xc3\xa9t\xc3\xa9.txt", "f"), symlink("lib/up", "../Readme.txt"),
                  file("COM10.txt", "g"), file(std::string(kMaxEntryNameBytes, 'n'), "h")});
    Status<std::string> extracted = extractArchive(box.archive, box.staging);
    ASSERT_TRUE(extracted) << extracted.error();
    // The link in "lib" points to "../Readme.txt", so reading it must give that file's "a".
    EXPECT_EQ(fileBytes(box.staging / "lib" / "up"), "a");
    EXPECT_EQ(fileBytes(box.staging / "v1.2" / "a b.txt"), "e");

    // A zip made on Windows may separate folders with "\": the archive library reads them as
    // folders, the only meaning they have there.
    Sandbox windowsZip;
    writeArchive(windowsZip.archive, "zip", {file("lib\\tool.dll", "w")});
    ASSERT_TRUE(extractArchive(windowsZip.archive, windowsZip.staging));
    EXPECT_EQ(fileBytes(windowsZip.staging / "lib" / "tool.dll"), "w");
}

// ---------------------------------------------------------------------------------------
// Placing packages and removing tools

struct DataFolder {
    // First for the same reason as in Sandbox: each path below is built from a member declared
    // above it.
    TempFolder temp;
    fs::path data = temp.path() / "com.kitelane.hub";
    fs::path package = temp.path() / "package";
    fs::path toolFolder = data / "installed-tools" / "ocr";
    fs::path current = toolFolder / "current";

    // Creates the data folder alone, so "installed-tools" has to be made by placePackage, or by a
    // test that wants something else in its place.
    DataFolder() { fs::create_directories(data); }
    // Lists direct children only. The iterator throws if the tool folder does not exist, so call
    // this after a package has been placed.
    std::set<std::string> toolFolderNames() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(toolFolder)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
};

TEST(PlacePackage, ArchiveBecomesCurrentAndReplacesThePreviousVersion) {
    DataFolder f;
    writeArchive(f.package, "zip", {file("ocr.exe", "v1", 0755), file("old-only.txt", "x")});
    // The spaces around the entry command must be ignored: the file is looked for, and found
    // below, as "ocr.exe".
    ASSERT_TRUE(placePackage(f.data, "ocr", f.package, " ocr.exe "));
    EXPECT_EQ(fileBytes(f.current / "ocr.exe"), "v1");

    writeArchive(f.package, "tar.gz", {dir("bin/"), file("bin/ocr.exe", "v2", 0755)});
    Status<std::string> placed = placePackage(f.data, "ocr", f.package, "bin/ocr.exe");
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(fileBytes(f.current / "bin" / "ocr.exe"), "v2");
    // The new version replaces the folder as a whole. Unpacking over the old one would have left
    // this file in place.
    EXPECT_FALSE(fs::exists(f.current / "old-only.txt"));
    // Nothing but "current" may remain, neither a staging folder nor the version that was
    // replaced.
    EXPECT_EQ(f.toolFolderNames(), std::set<std::string>{"current"});
}

TEST(PlacePackage, SingleExecutableIsNamedByTheEntryCommand) {
    DataFolder f;
    std::ofstream(f.package, std::ios::binary) << std::string(
        "\x7f"
        "ELF tool",
        8);
    // The package is no archive, so its bytes are stored under the entry command, and the "bin"
    // folder in that path is created for it.
    ASSERT_TRUE(placePackage(f.data, "ocr", f.package, "bin/ocr.exe"));
    EXPECT_EQ(fileBytes(f.current / "bin" / "ocr.exe"), std::string("\x7f"
                                                                    "ELF tool",
                                                                    8));
    // The test wrote the package as an ordinary file, so the execute bits must come from placing
    // it.
    EXPECT_EQ(permissionsOf(f.current / "bin" / "ocr.exe"), 0755);
    EXPECT_TRUE(fs::exists(f.package));  // the download keeps its own name until it goes
}

TEST(PlacePackage, FailuresKeepThePreviousVersionAndLeaveNothingBehind) {
    struct Case {
        std::string name;
        std::string toolId;
        std::string entry;
        std::vector<Entry> archive;  // empty: a single executable
    };
    // The first two cases fail because of the archive. The others use a plain file as the package,
    // so the entry command or the tool id is the cause.
    const Case cases[] = {
        {"entry missing from the archive", "ocr", "ocr.exe", {file("other.exe", "x")}},
        {"hostile archive", "ocr", "ocr.exe", {file("ocr.exe", "x"), file("../../evil", "x")}},
        {"entry leaves the folder", "ocr", "../ocr.exe", {}},
        {"absolute entry", "ocr", "/usr/bin/ocr", {}},
        {"drive entry", "ocr", "C:ocr.exe", {}},
        {"empty entry", "ocr", "  ", {}},
        {"tool id with a separator", "x/../../ocr", "ocr.exe", {}},
        {"tool id ..", "..", "ocr.exe", {}},
    };
    for (const Case& c : cases) {
        DataFolder f;
        writeArchive(f.package, "zip", {file("ocr.exe", "v1", 0755)});
        ASSERT_TRUE(placePackage(f.data, "ocr", f.package, "ocr.exe"));
        // The package already exists at this point, so rewriting it below leaves the list of names
        // unchanged and the snapshot stays valid.
        std::set<std::string> before = tree(f.temp.path());

        if (c.archive.empty()) {
            std::ofstream(f.package, std::ios::binary) << "single executable";
        } else {
            writeArchive(f.package, "zip", c.archive);
        }
        EXPECT_FALSE(placePackage(f.data, c.toolId, f.package, c.entry)) << c.name;
        // Only names are compared here. The check of ocr.exe that follows shows that its content
        // is still v1 too.
        EXPECT_EQ(tree(f.temp.path()), before) << c.name;
        EXPECT_EQ(fileBytes(f.current / "ocr.exe"), "v1") << c.name;
    }
}

TEST(PlacePackage, RefusesAnInstalledToolsFolderThatIsALink) {
    DataFolder f;
    TempFolder elsewhere;
    // The link leads to a real, writable folder, so following it would succeed and put the tool
    // there. The package and its names are otherwise acceptable.
    fs::create_directory_symlink(elsewhere.path(), f.data / "installed-tools");
    std::ofstream(f.package) << "tool";
    EXPECT_FALSE(placePackage(f.data, "ocr", f.package, "ocr.exe"));
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(RemoveInstalledTool, RemovesOnlyThatToolsFolder) {
    DataFolder f;
    std::ofstream(f.package) << "tool";
    ASSERT_TRUE(placePackage(f.data, "ocr", f.package, "ocr.exe"));
    ASSERT_TRUE(placePackage(f.data, "rename", f.package, "rename.exe"));
    // A folder with the same id under "tools" instead of "installed-tools", which removal must
    // leave alone.
    fs::create_directories(f.data / "tools" / "ocr");

    EXPECT_TRUE(removeInstalledTool(f.data, "ocr"));
    EXPECT_FALSE(fs::exists(f.toolFolder));
    EXPECT_TRUE(fs::exists(f.data / "installed-tools" / "rename" / "current" / "rename.exe"));
    EXPECT_TRUE(fs::exists(f.data / "tools" / "ocr"));
    EXPECT_TRUE(removeInstalledTool(f.data, "ocr"));  // already gone
    // Joined to "installed-tools", ".." would mean the data folder itself, so an id must be a
    // single ordinary name. With an empty data folder the path would depend on the working
    // directory.
    EXPECT_FALSE(removeInstalledTool(f.data, ".."));
    EXPECT_FALSE(removeInstalledTool(f.data, "a/b"));
    EXPECT_FALSE(removeInstalledTool("", "ocr"));
}

TEST(DownloadFile, IsPrivateAndGoesWithItsOwner) {
    TempFolder temp;
    // Declared outside the inner block so that the path can still be checked after the
    // DownloadFile has been destroyed.
    fs::path path;
    {
        auto file = DownloadFile::create(temp.path());
        ASSERT_TRUE(file);
        path = (*file)->path();
        EXPECT_EQ(path.parent_path(), temp.path() / "downloads");
        EXPECT_EQ(permissionsOf(path), 0600);
        EXPECT_TRUE((*file)->write("abc"));
        EXPECT_TRUE((*file)->close());
        // The file is still there after close(). It is the end of the owner's life at the closing
        // brace that removes it.
        EXPECT_EQ(fileBytes(path), "abc");
    }
    EXPECT_FALSE(fs::exists(path));

    // Leftovers of an earlier run are cleared.
    std::ofstream(temp.path() / "downloads" / "package-abcdef") << "old";
    removeLeftoverDownloads(temp.path());
    // The folder itself must survive the clearing, since is_empty throws for a path that does not
    // exist.
    EXPECT_TRUE(fs::is_empty(temp.path() / "downloads"));
}

}  // namespace
}  // namespace kl
