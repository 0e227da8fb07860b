#pragma once

// The hub's own files for installed tools, all under the hub data folder:
//
//   installed-tools/<tool id>/current/…   the active version of a tool (the launcher starts
//                                          the entry command from here), with the hub's
//                                          install receipt of that version beside its files
//   installed-tools/<tool id>/previous/…  the version an update replaced, with its receipt,
//                                          kept so the tool can go back without the network
//   installed-tools/<tool id>/.staging-…   a version being placed, swapped in as `current`
//   installed-tools/<tool id>/.rollback-…  the two versions of a rollback while they change
//                                          places (see rollBackTool)
//   downloads/                             packages while they download and are checked
//   downloads/partial/<tool id>.part       what arrived of an interrupted or paused download,
//   downloads/partial/<tool id>.json       kept with what it is (address, version, validator)
//                                          so that the next attempt can continue it
//
// Nothing here ever touches a path outside the hub data folder: tool ids must be plain
// folder names and entry commands plain relative paths.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/archive_extract.h"

namespace kl {

inline constexpr std::string_view kInstalledToolsFolder = "installed-tools";
inline constexpr std::string_view kCurrentVersionFolder = "current";
inline constexpr std::string_view kPreviousVersionFolder = "previous";
inline constexpr std::string_view kDownloadsFolder = "downloads";
inline constexpr std::string_view kPartialDownloadsFolder = "partial";
// The install receipt inside a version folder (core/install_receipt.h says what it holds).
inline constexpr std::string_view kInstallReceiptFile = ".kitelane-receipt.json";

// Not empty, not "." or "..", and without "/", "\", ":" or NUL: a name that can only mean
// one folder inside installed-tools.
[[nodiscard]] bool isPlainFolderName(std::string_view name);

// A relative path that stays inside the folder it is joined to: not empty, no leading "/" or
// "\", no drive ("C:"), no NUL, and no ".." component (components split at "/" and "\").
[[nodiscard]] bool isPlainRelativePath(std::string_view path);

// <data folder>/installed-tools/<tool id>
[[nodiscard]] std::filesystem::path installedToolFolder(const std::filesystem::path& dataFolder,
                                                        std::string_view toolId);

// A file a package downloads into: created empty and private (0600) in the downloads folder,
// removed when the last owner lets go of it. A kept file (openKept) stays when its owners let
// go, so that a later attempt can continue it; remove() takes it away.
class DownloadFile {
public:
    [[nodiscard]] static Result<std::shared_ptr<DownloadFile>, std::string> create(
        const std::filesystem::path& dataFolder);
    // downloads/partial/<tool id>.part, created when missing, cut to its first `keepBytes`
    // bytes (anything beyond them is not trusted) and written from there on.
    [[nodiscard]] static Result<std::shared_ptr<DownloadFile>, std::string> openKept(
        const std::filesystem::path& dataFolder, std::string_view toolId, std::uint64_t keepBytes);
    ~DownloadFile();
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;

    const std::filesystem::path& path() const { return m_path; }

    // Appends bytes. Network worker thread only, while the download runs.
    [[nodiscard]] Status<std::string> write(std::string_view bytes);
    // Empties the file and writes from its start again. Network worker thread only.
    [[nodiscard]] Status<std::string> restart();
    // Closes the file for writing; later reads go through path().
    [[nodiscard]] Status<std::string> close();

private:
    DownloadFile(std::filesystem::path path, int fd, bool kept)
        : m_path(std::move(path)), m_fd(fd), m_kept(kept) {}
    std::filesystem::path m_path;
    int m_fd;
    bool m_kept;
};

// What a kept partial download is of. An attempt continues it only when all of it matches
// the package it fetches now, and only with a validator to guard the range request.
struct PartialDownloadInfo {
    std::string url;
    std::string version;
    std::string sha256;
    // The answer's validators as the server gave them; both empty: it cannot be continued.
    std::string etag;
    std::string lastModified;

    bool operator==(const PartialDownloadInfo&) const = default;
};

struct PartialDownload {
    PartialDownloadInfo info;
    std::uint64_t bytes = 0;
};

// The kept download of a tool, when both its files are there and its description reads.
[[nodiscard]] std::optional<PartialDownload> readPartialDownload(
    const std::filesystem::path& dataFolder, std::string_view toolId);
// Writes the description beside the kept bytes (replacing it in one rename).
[[nodiscard]] Status<std::string> writePartialDownloadInfo(const std::filesystem::path& dataFolder,
                                                           std::string_view toolId,
                                                           const PartialDownloadInfo& info);
// Removes both files of a tool's kept download; a download that is not there is no error.
void removePartialDownload(const std::filesystem::path& dataFolder, std::string_view toolId);
// The tool ids that have kept downloads (both or either file), sorted.
[[nodiscard]] std::vector<std::string> partialDownloadTools(
    const std::filesystem::path& dataFolder);
// Removes kept downloads whose bytes were last written more than `maxAge` ago.
void removeStalePartialDownloads(const std::filesystem::path& dataFolder,
                                 std::chrono::seconds maxAge);

// Removes the unnamed package files earlier runs left in the downloads folder; kept partial
// downloads stay.
void removeLeftoverDownloads(const std::filesystem::path& dataFolder);

// Repairs what a placement or a rollback cut short (the hub ended or crashed mid-way) left in
// installed-tools, before anything is placed in this run: a tool whose `current` is missing
// gets back the previous version that had been moved aside for the swap; a rollback whose
// exchange happened is finished (the version it replaced goes) and one whose exchange did not
// happen is undone (the kept version is `previous` again); and every staging folder is
// removed (a half-built new version, or an old one already replaced). Answers the ids of the
// tools whose previous version was put back as `current`.
std::vector<std::string> repairInterruptedPlacements(const std::filesystem::path& dataFolder);

// Puts a verified package in place as installed-tools/<tool id>/current:
//  - an archive (zip, tar, tar.gz) is extracted safely (archive_extract.h), and must then
//    hold the entry command as a file;
//  - anything else is the tool's single executable: it becomes the file the entry command
//    names (a plain relative path), made executable.
// The new version is built in a staging folder beside `current` and swapped in by a rename;
// the previous version stays until the swap has succeeded. Then, when it carries an install
// receipt (it was verified and placed by this hub), it becomes the tool's `previous` folder,
// replacing the one kept before (only one version is kept); one without a receipt is removed.
// On any failure the staging folder is removed and `current` is left as it was.
// A non-empty `receipt` is written into the new version as kInstallReceiptFile (flushed to
// disk) before the swap, so the version and its receipt arrive together; whatever the package
// holds under that name is replaced, and an entry command of that name is refused.
[[nodiscard]] Status<std::string> placePackage(const std::filesystem::path& dataFolder,
                                               std::string_view toolId,
                                               const std::filesystem::path& package,
                                               std::string_view entryCommand,
                                               const ArchiveLimits& limits = {},
                                               std::string_view receipt = {});

// The version kept beside `current`, if any: installed-tools/<tool id>/previous.
[[nodiscard]] std::filesystem::path keptVersionFolder(const std::filesystem::path& dataFolder,
                                                      std::string_view toolId);

// The bytes of the regular files below `folder` (links are not followed); 0 when it is not
// there.
[[nodiscard]] std::uint64_t folderBytes(const std::filesystem::path& folder);

struct KeptFolder {
    std::string toolId;
    std::uint64_t bytes = 0;

    bool operator==(const KeptFolder&) const = default;
};
// Every tool that has a kept version, with the bytes of that version, by tool id.
[[nodiscard]] std::vector<KeptFolder> keptFolders(const std::filesystem::path& dataFolder);

// Makes the kept version the tool's `current` again, without the network, and removes the
// version it replaces. Both folders must be there and the kept one must carry a receipt with
// its package digest. The kept version is first renamed to `.rollback-<its digest>`, then
// exchanged with `current` in one rename (two renames where the file system cannot exchange;
// `current` is then missing only between them, and the next start puts the newer version back
// as if nothing happened). Whatever moment a crash picks, repairInterruptedPlacements finds
// either the rollback done (the digest of `current` is the one in the name: the folder of
// that name holds the newer version and goes) or not done (the folder becomes `previous`
// again). `inPlace` (optional) runs as soon as the kept version is `current`, before the
// newer version is removed.
[[nodiscard]] Status<std::string> rollBackTool(const std::filesystem::path& dataFolder,
                                               std::string_view toolId,
                                               const std::function<void()>& inPlace = nullptr);

// Removes the tool's kept version, if there is one (an atomic rename out of the way first, so
// a crash never leaves half a `previous`).
[[nodiscard]] Status<std::string> removeKeptVersion(const std::filesystem::path& dataFolder,
                                                    std::string_view toolId);

// Tests only: pretend the file system cannot exchange two folders in one rename, so the
// two-rename way (the one Windows and some file systems need) is taken.
void setExchangeRenameDisabledForTesting(bool disabled);

// Removes installed-tools/<tool id> with everything in it. A folder that is not there is not
// an error. Refuses a tool id that is not a plain folder name and an installed-tools that is
// not a real folder (a symbolic link, say).
[[nodiscard]] Status<std::string> removeInstalledTool(const std::filesystem::path& dataFolder,
                                                      std::string_view toolId);

}  // namespace kl
