#pragma once

// Unpacking a tool package (zip, tar or gzip-compressed tar) into a folder, safely: whatever
// the archive says, nothing is written outside that folder.
//
// Refused, failing the whole extraction: names that are absolute or have a ".." component;
// writing through a symbolic link; symbolic links whose target is absolute or leads outside
// the folder (checked on the names and again on the extracted tree); hard links to a name
// outside the folder; device files, FIFOs and sockets; more entries than the limit; more bytes
// declared or actually written than the limit, or than the archive's own size times the
// expansion limit (a decompression bomb). Names must also mean the same one file on Windows:
// no backslash, ":", control characters or < > " | ? *, no component ending in a dot or a space,
// no device name (CON, NUL, COM1, LPT1, … with any extension), at most kMaxEntryNameBytes in
// all, and no two names that differ only in letter case. Permissions are
// reduced to 0755 for folders and executables and 0644 for other files; owners, set-id bits,
// ACLs and extended attributes are never restored.
//
// A failed extraction may leave a partial tree in the destination folder; the caller extracts
// into a fresh staging folder and removes it on failure.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace kl {

// The longest entry name accepted, in bytes: a Windows path keeps to 260 characters, and the
// hub data folder, the tool's folder and its staging folder take about 100 of them.
inline constexpr std::size_t kMaxEntryNameBytes = 160;

struct ArchiveLimits {
    std::uint64_t maxEntries = 20'000;
    // Bytes written to disk, over all entries.
    std::uint64_t maxBytes = 4ull << 30;
    // Above expansionFloorBytes, at most maxExpansion bytes per byte of the archive file.
    std::uint64_t maxExpansion = 100;
    std::uint64_t expansionFloorBytes = 64ull << 20;
};

enum class PackageFormat {
    Zip,
    Tar,      // an uncompressed tar archive (ustar, pax or GNU)
    TarGzip,  // gzip-compressed data, expected to hold a tar archive
    Other,    // not an archive: a single file
};

// The format the first bytes of the file announce. Fails only when the file cannot be read.
[[nodiscard]] Result<PackageFormat, std::string> detectPackageFormat(
    const std::filesystem::path& file);

// Unpacks the archive `archive` into the existing folder `destination`. The failure text
// says what was refused or what went wrong (for diagnostics; in English).
[[nodiscard]] Status<std::string> extractArchive(const std::filesystem::path& archive,
                                                 const std::filesystem::path& destination,
                                                 const ArchiveLimits& limits = {});

}  // namespace kl
