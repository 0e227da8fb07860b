#pragma once

// Unpacking a tool package (zip, tar or gzip-compressed tar) into a folder, safely: whatever
// the archive says, nothing is written outside that folder.
//
// Refused, failing the whole extraction: names that are absolute or have a ".." component;
// writing through a symbolic link; symbolic links whose target is absolute or leads outside
// the folder (checked on the names and again on the extracted tree); hard links to a name
// outside the folder; device files, FIFOs and sockets; more entries than the limit; more bytes
// actually written than the limit (whatever sizes the archive declares). Permissions are
// reduced to 0755 for folders and executables and 0644 for other files; owners, set-id bits,
// ACLs and extended attributes are never restored.
//
// A failed extraction may leave a partial tree in the destination folder; the caller extracts
// into a fresh staging folder and removes it on failure.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace kl {

struct ArchiveLimits {
    std::uint64_t maxEntries = 20'000;
    // Bytes written to disk, over all entries.
    std::uint64_t maxBytes = 4ull << 30;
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
