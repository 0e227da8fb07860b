/*
 * Builds the settings page from the stored settings and the kept tool versions. settingsView
 * prepares the badge and each control first, then moves them into three sections: general, storage
 * and downloads. It only reads the state: a choice leaves the page as an action carrying the
 * option's value, and the new selection appears when the page is built again from the changed
 * state.
 */
#include <cstdint>
#include <string>

#include "ui/views/view_parts.h"

namespace kl {

namespace {

// The caps the settings offer (bytes per second; 0: none).
constexpr std::uint64_t kDownloadSpeedLimitChoices[] = {0, 512 * 1024, 1024 * 1024,
                                                        5 * 1024 * 1024};

// A cap as the segment names it: whole kilobytes or megabytes ("512 KB", "1 MB").
std::string capSize(std::uint64_t bytesPerSecond) {
    // The units are powers of 1024, the same as in the list of choices above, so those caps divide
    // without a remainder.
    constexpr std::uint64_t kKiB = 1024;
    constexpr std::uint64_t kMiB = 1024 * kKiB;
    // Megabytes are used only when they come out whole: 5242880 gives "5 MB", while 524288 leaves
    // a remainder and gives "512 KB". A cap of one and a half megabytes would read "1536 KB". Zero
    // would read "0 MB", so the caller names that case itself.
    return bytesPerSecond % kMiB == 0 ? std::to_string(bytesPerSecond / kMiB) + " MB"
                                      : std::to_string(bytesPerSecond / kKiB) + " KB";
}

}  // namespace

using ui::Element;
using views::str;
namespace kit = ui::kit;

Element settingsView(const AppState& state, const ui::Texts& t) {
    // The badge turns to "saved" once the stored state has been read, whether the read found
    // a document or not; later writes do not change it.
    Element badge = state.localStateLoaded
                        ? kit::statusBadge(kit::BadgeTone::accent, t["settings.localStateReady"],
                                           "check", "settings-state-badge")
                        : kit::statusBadge(kit::BadgeTone::quiet, t["settings.localStateLoading"],
                                           "idle", "settings-state-badge");
    // Used twice: to mark the selected option here and to pick the description of the theme row
    // further down.
    const std::string& theme = state.settings.themeMode;
    std::vector<kit::SegmentOption> themes;
    // Each value serves as the option's value, as the end of its text key and as the string
    // compared with the stored mode. A stored mode outside these two leaves neither option
    // selected.
    for (std::string_view value : {std::string_view("light"), std::string_view("system")}) {
        themes.push_back(
            {str(value), str(t["settings.themeValues." + str(value)]), theme == value});
    }
    Element themeControl = kit::segmentControl({
        .groupLabel = str(t["settings.theme"]),
        .options = std::move(themes),
        .action = str(shell_action::kSetTheme),
        .extraClass = "settings-segment",
        .optionClass = "settings-segment-option",
    });
    // The versions updates kept for going back, with the disk they take and a way to free it.
    std::uint64_t keptBytes = 0;
    // keptVersions is read without a null check here and below, so the state must hold a map even
    // when no version is kept.
    for (const auto& [toolId, kept] : *state.keptVersions) {
        keptBytes += kept.bytes;
    }
    const std::size_t keptCount = state.keptVersions->size();
    // Zero has its own sentence, so the usage text with count and size is only filled in when
    // something is kept.
    std::string keptLine =
        keptCount == 0
            ? str(t["settings.keptVersionsNone"])
            : t.format("settings.keptVersionsUsage",
                       {{"count", std::to_string(keptCount)},
                        {"size", ui::packageSize(static_cast<std::int64_t>(keptBytes))}});
    // The button stays in place when there is nothing to free, but disabled, by the same count
    // that chooses the line above.
    Element freeButton = kit::button({
        .label = str(t["settings.freeKeptVersions"]),
        .variant = kit::ButtonVariant::secondary,
        .iconKey = "trash",
        .disabled = keptCount == 0,
        .action = {str(shell_action::kFreeKeptVersions)},
        .extraClass = "settings-free-kept",
    });
    std::vector<kit::SegmentOption> parallel;
    // The upper bound is included, so the choices run from 1 to the limit and raising the limit
    // adds an option. The number is both the value sent and the label shown.
    for (int count = 1; count <= kMaxParallelDownloads; ++count) {
        parallel.push_back({std::to_string(count), std::to_string(count),
                            state.settings.maxParallelDownloads == count});
    }
    Element parallelControl = kit::segmentControl({
        .groupLabel = str(t["settings.parallelDownloads"]),
        .options = std::move(parallel),
        .action = str(shell_action::kSetParallelDownloads),
        .extraClass = "settings-segment",
        .optionClass = "settings-segment-option",
    });
    std::vector<kit::SegmentOption> caps;
    for (std::uint64_t cap : kDownloadSpeedLimitChoices) {
        // Zero means no cap and is named in words before capSize is reached.
        std::string label =
            cap == 0 ? str(t["settings.speedLimitValues.none"])
                     : t.format("settings.speedLimitValues.rate", {{"rate", capSize(cap)}});
        // The value sent is the plain count of bytes, so the "512 KB" option carries "524288".
        // Only an exact match is marked: a stored cap of 600000 would select none of the four.
        caps.push_back({std::to_string(cap), std::move(label),
                        state.settings.downloadSpeedLimitBytesPerSecond == cap});
    }
    Element capControl = kit::segmentControl({
        .groupLabel = str(t["settings.speedLimit"]),
        .options = std::move(caps),
        .action = str(shell_action::kSetDownloadSpeedLimit),
        .extraClass = "settings-segment",
        .optionClass = "settings-segment-option",
    });
    // The badge and the controls are moved from here on, so each can be placed in one row only.
    // The theme row has no fixed description; it shows the text of the current mode. The storage
    // row shows the line computed from the kept versions.
    return views::pageStack(
        "settings-view",
        {views::pageHeading(t["settings.kicker"], t["settings.title"], t["settings.description"]),
         views::contentSection({
             .extraClass = "settings-general-section",
             .headingId = "settings-general-heading",
             .heading = str(t["settings.general"]),
             .description = str(t["settings.generalDescription"]),
             .companion = std::move(badge),
             .body = {ui::el("div")
                          .cls("settings-rows")
                          .add(kit::settingRow(t["settings.language"],
                                               t["settings.languageDescription"],
                                               views::languageSwitch(state, t)))
                          .add(kit::settingRow(t["settings.theme"],
                                               t["settings.themeValues." + theme],
                                               std::move(themeControl)))},
         }),
         views::contentSection({
             .extraClass = "settings-storage-section",
             .headingId = "settings-storage-heading",
             .heading = str(t["settings.storage"]),
             .description = str(t["settings.storageDescription"]),
             .body = {ui::el("div")
                          .cls("settings-rows")
                          .add(kit::settingRow(t["settings.keptVersions"], keptLine,
                                               std::move(freeButton))
                                   .cls("settings-kept-row"))},
         }),
         views::contentSection({
             .extraClass = "settings-downloads-section",
             .headingId = "settings-downloads-heading",
             .heading = str(t["settings.downloads"]),
             .description = str(t["settings.downloadsDescription"]),
             .body = {ui::el("div")
                          .cls("settings-rows")
                          .add(kit::settingRow(t["settings.parallelDownloads"],
                                               t["settings.parallelDownloadsDescription"],
                                               std::move(parallelControl))
                                   .cls("settings-wrapping-row"))
                          .add(kit::settingRow(t["settings.speedLimit"],
                                               t["settings.speedLimitDescription"],
                                               std::move(capControl))
                                   .cls("settings-wrapping-row"))},
         })});
}

}  // namespace kl
