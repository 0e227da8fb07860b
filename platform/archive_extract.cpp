#include "platform/archive_extract.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <sched.h>
#include <unistd.h>
#include <wctype.h>

#include "base/unicode_text.h"

namespace kl {

namespace {

namespace fs = std::filesystem;

struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string archiveError(archive* a, std::string_view what) {
    const char* text = archive_error_string(a);
    return std::string(what) + ": " + (text != nullptr ? text : "unknown error");
}

// The components of a name, split at "/" and at "\" (a Windows separator in an archive made
// there must not hide a ".." component).
std::vector<std::string_view> components(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            parts.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

bool isAbsoluteName(std::string_view name) {
    return name.starts_with('/') || name.starts_with('\\') || (name.size() >= 2 && name[1] == ':');
}

// A name the folder can hold: relative, without ".." and not empty.
bool isContainedName(std::string_view name) {
    if (name.empty() || isAbsoluteName(name)) {
        return false;
    }
    bool hasPart = false;
    for (std::string_view part : components(name)) {
        if (part == "..") {
            return false;
        }
        hasPart = hasPart || (!part.empty() && part != ".");
    }
    return hasPart;
}

// Device names that Windows opens as devices in every folder, whatever the extension.
bool isReservedWindowsName(std::string_view part) {
    std::string base(part.substr(0, part.find('.')));
    while (!base.empty() && base.back() == ' ') {
        base.pop_back();
    }
    for (char& c : base) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" ||
        base == "CONOUT$") {
        return true;
    }
    if (base.size() >= 4 && (base.starts_with("COM") || base.starts_with("LPT"))) {
        std::string_view number = std::string_view(base).substr(3);
        // COM0 to COM9, and the superscript digits ¹ ² ³ that Windows also takes as ports.
        return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') ||
               number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
    }
    return false;
}

// A name that every platform the hub runs on stores as the same one file inside the folder:
// only "/" separates folders (a "\" would be a separator on Windows and part of the name
// elsewhere), and no component is something Windows cannot hold or reads differently (":"
// for drives and alternate streams, the characters < > " | ? *, control characters, a
// trailing dot or space, which Windows drops, or a device name such as CON or LPT1).
// Returns the reason for a refusal, or nothing.
std::optional<std::string> unportableReason(std::string_view name) {
    if (name.size() > kMaxEntryNameBytes) {
        return "is longer than " + std::to_string(kMaxEntryNameBytes) + " bytes";
    }
    if (!isValidUtf8(name)) {
        return std::string("is not UTF-8 text");
    }
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) {
            return std::string("holds a control character");
        }
        if (c == '\\') {
            return std::string("holds a backslash");
        }
        if (std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos) {
            return "holds the character " + std::string(1, static_cast<char>(c));
        }
    }
    for (std::string_view part : components(name)) {
        if (part.empty() || part == "." || part == "..") {
            continue;
        }
        if (part.size() > 255) {
            return std::string("has a component longer than 255 bytes");
        }
        if (part.back() == '.' || part.back() == ' ') {
            return std::string("has a component ending in a dot or a space");
        }
        if (isReservedWindowsName(part)) {
            return "uses the device name " + std::string(part);
        }
    }
    return std::nullopt;
}

// The name as a case-insensitive file system sees it: each code point in its simple upper
// case (Unicode's, from the C.UTF-8 locale), empty and "." components dropped.
std::string foldedName(std::string_view name) {
    static locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string folded;
    for (std::string_view part : components(name)) {
        if (part.empty() || part == ".") {
            continue;
        }
        if (!folded.empty()) {
            folded += '/';
        }
        for (char32_t c : decodeUtf8(part)) {
            char32_t upper = c;
            if (c < 0x80) {
                upper = (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
            } else if (utf8 != static_cast<locale_t>(nullptr)) {
                upper = static_cast<char32_t>(::towupper_l(static_cast<wint_t>(c), utf8));
            }
            // Code points as fixed-width hexadecimal: cheap, and never ambiguous.
            char buffer[9];
            std::snprintf(buffer, sizeof buffer, "%06X,", static_cast<unsigned>(upper));
            folded += buffer;
        }
    }
    return folded;
}

// Whether a symbolic link at `linkName` with target `target` points inside the folder when
// its path is resolved by name.
bool linkStaysInside(std::string_view linkName, std::string_view target) {
    if (target.empty() || isAbsoluteName(target)) {
        return false;
    }
    std::vector<std::string_view> path;
    std::vector<std::string_view> linkParts = components(linkName);
    for (std::size_t i = 0; i + 1 < linkParts.size(); ++i) {
        if (!linkParts[i].empty() && linkParts[i] != ".") {
            path.push_back(linkParts[i]);
        }
    }
    for (std::string_view part : components(target)) {
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (path.empty()) {
                return false;
            }
            path.pop_back();
        } else {
            path.push_back(part);
        }
    }
    return true;
}

// After extraction: every symbolic link in the tree, resolved on disk (links through links
// included), stays inside `root`.
Status<std::string> checkLinksOnDisk(const fs::path& root) {
    std::error_code error;
    fs::path base = fs::canonical(root, error);
    if (error) {
        return fail("cannot resolve the staging folder: " + error.message());
    }
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_symlink(error)) {
            continue;
        }
        fs::path resolved = fs::weakly_canonical(it->path(), error);
        if (error) {
            return fail("symbolic link " + it->path().lexically_relative(root).string() +
                        " cannot be resolved: " + error.message());
        }
        auto [end, unused] =
            std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
        if (end != base.end()) {
            return fail("symbolic link " + it->path().lexically_relative(root).string() +
                        " leads outside the folder");
        }
    }
    if (error) {
        return fail("cannot list the extracted files: " + error.message());
    }
    return Ok{};
}

// Extracts into the current working folder (of this thread).
Status<std::string> extractHere(const fs::path& archivePath, const ArchiveLimits& limits) {
    std::unique_ptr<archive, ReadFree> in(archive_read_new());
    std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
    if (!in || !out) {
        return fail(std::string("out of memory"));
    }
    archive_read_support_format_zip(in.get());
    archive_read_support_format_tar(in.get());
    archive_read_support_filter_gzip(in.get());
    archive_write_disk_set_options(
        out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS |
                       ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_PERM |
                       ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_filename(in.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
        return fail(archiveError(in.get(), "cannot open the archive"));
    }

    std::uint64_t entries = 0;
    std::uint64_t declared = 0;
    std::uint64_t written = 0;
    // Beyond the floor, an archive may unpack to at most maxExpansion times its own size:
    // packages of real programs compress a few times over, bombs a thousand times.
    std::error_code sizeError;
    const std::uint64_t archiveBytes = fs::file_size(archivePath, sizeError);
    const std::uint64_t expansionCap = std::min(
        limits.maxBytes,
        std::max(limits.expansionFloorBytes, (sizeError ? 0 : archiveBytes) * limits.maxExpansion));
    // Folded name of every folder and file so far, with the spelling that made it.
    std::map<std::string, std::string> spellings;
    for (;;) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(in.get(), &entry);
        if (status == ARCHIVE_EOF) {
            break;
        }
        if (status < ARCHIVE_WARN) {
            return fail(archiveError(in.get(), "the archive cannot be read"));
        }
        if (++entries > limits.maxEntries) {
            return fail("the archive has more than " + std::to_string(limits.maxEntries) +
                        " entries");
        }
        const char* rawName = archive_entry_pathname(entry);
        std::string name = rawName != nullptr ? rawName : "";
        if (!isContainedName(name)) {
            return fail("entry \"" + name + "\" would be written outside the folder");
        }
        if (std::optional<std::string> reason = unportableReason(name)) {
            return fail("entry \"" + name + "\" " + *reason);
        }
        // Two names that differ only in case are one file on Windows (and on macOS): the
        // second would replace or mix with the first there. Each folder on the way counts.
        {
            std::string spelled;
            std::string folded;
            for (std::string_view part : components(name)) {
                if (part.empty() || part == ".") {
                    continue;
                }
                spelled += spelled.empty() ? "" : "/";
                spelled += part;
                folded = foldedName(spelled);
                auto [known, added] = spellings.emplace(folded, spelled);
                if (!added && known->second != spelled) {
                    return fail("entry \"" + name + "\" differs from \"" + known->second +
                                "\" only in case");
                }
            }
        }
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            if (!isContainedName(hardlink) || unportableReason(hardlink)) {
                return fail("hard link \"" + name + "\" points outside the folder");
            }
        }
        switch (archive_entry_filetype(entry)) {
            case AE_IFDIR:
                archive_entry_set_perm(entry, 0755);
                break;
            case AE_IFREG:
                archive_entry_set_perm(entry,
                                       (archive_entry_perm(entry) & 0111) != 0 ? 0755 : 0644);
                break;
            case AE_IFLNK: {
                const char* target = archive_entry_symlink(entry);
                if (target == nullptr || !linkStaysInside(name, target) ||
                    unportableReason(target)) {
                    return fail("symbolic link \"" + name + "\" points outside the folder");
                }
                break;
            }
            default:
                if (archive_entry_hardlink(entry) == nullptr) {
                    return fail("entry \"" + name + "\" is a special file");
                }
                break;
        }
        // Sizes are capped twice: as declared (a file is given its declared length when it
        // is finished, even where its data falls short) and as actually written below.
        if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > 0) {
            declared += static_cast<std::uint64_t>(archive_entry_size(entry));
            if (declared > expansionCap) {
                return fail("the archive declares more than " + std::to_string(expansionCap) +
                            " bytes");
            }
        }
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
            return fail(archiveError(out.get(), "entry \"" + name + "\" cannot be written"));
        }
        {
            for (;;) {
                const void* block = nullptr;
                std::size_t size = 0;
                la_int64_t offset = 0;
                int read = archive_read_data_block(in.get(), &block, &size, &offset);
                if (read == ARCHIVE_EOF) {
                    break;
                }
                if (read < ARCHIVE_WARN) {
                    return fail(archiveError(in.get(), "entry \"" + name + "\" cannot be read"));
                }
                written += size;
                if (written > expansionCap || offset < 0 ||
                    static_cast<std::uint64_t>(offset) + size > expansionCap) {
                    return fail("the archive unpacks to more than " + std::to_string(expansionCap) +
                                " bytes");
                }
                // The disk writer reports a failed write (a full disk, say) as a warning; the
                // file would then be finished at its declared length with a hole where the
                // data should be. Anything short of a clean write fails the extraction.
                if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
                    return fail(
                        archiveError(out.get(), "entry \"" + name + "\" cannot be written"));
                }
            }
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
            return fail(archiveError(out.get(), "entry \"" + name + "\" cannot be finished"));
        }
    }
    if (archive_write_close(out.get()) < ARCHIVE_WARN) {
        return fail(archiveError(out.get(), "the extracted files cannot be finished"));
    }
    return Ok{};
}

}  // namespace

Result<PackageFormat, std::string> detectPackageFormat(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return fail("cannot open " + file.string());
    }
    std::array<char, 512> head{};
    in.read(head.data(), head.size());
    std::size_t got = static_cast<std::size_t>(in.gcount());
    if (in.bad()) {
        return fail("cannot read " + file.string());
    }
    std::string_view bytes(head.data(), got);
    if (bytes.starts_with("PK\x03\x04") || bytes.starts_with("PK\x05\x06")) {
        return PackageFormat::Zip;
    }
    if (bytes.starts_with("\x1f\x8b")) {
        return PackageFormat::TarGzip;
    }
    if (got >= 262 && bytes.substr(257, 5) == "ustar") {
        return PackageFormat::Tar;
    }
    return PackageFormat::Other;
}

Status<std::string> extractArchive(const fs::path& archivePath, const fs::path& destination,
                                   const ArchiveLimits& limits) {
    std::error_code error;
    fs::path source = fs::absolute(archivePath, error);
    if (error) {
        return fail("cannot resolve " + archivePath.string() + ": " + error.message());
    }
    // Entry names are extracted relative to the working folder so that the archive library's
    // own checks see them exactly as the archive wrote them. A working folder is shared by the
    // whole process, so the extraction runs on a thread of its own that stops sharing it
    // first; every other thread keeps the process's folder.
    Status<std::string> result = Ok{};
    std::thread extractor([&] {
        if (::unshare(CLONE_FS) != 0) {
            result = fail(std::string("cannot give the extraction a folder of its own: ") +
                          std::strerror(errno));
            return;
        }
        if (::chdir(destination.c_str()) != 0) {
            result = fail("cannot enter " + destination.string() + ": " + std::strerror(errno));
            return;
        }
        result = extractHere(source, limits);
    });
    extractor.join();
    if (!result) {
        return result;
    }
    return checkLinksOnDisk(destination);
}

}  // namespace kl
