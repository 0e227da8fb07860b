/*
 * Draws the download queue as one progress row per task, in the order of
 * state.runtime.downloadTasks, or an empty state when there is none. Each row derives its icon,
 * its progress value and its status text from the task's status. The functions only read the
 * state; changes go out through the button that views::downloadPauseButton supplies.
 */
#include "app/shell_state.h"
#include "ui/views/view_parts.h"

namespace kl {

namespace {

using ui::el;
using ui::Element;
using views::str;
namespace kit = ui::kit;

// The tests run in order, so a status that more than one of them accepts takes the earlier icon.
// Whatever is neither failed, paused nor active gets the check mark.
std::string_view taskIcon(const DownloadTask& task) {
    if (task.status == TaskStatusKind::Failed) {
        return "danger";
    }
    if (isPausedTaskStatus(task.status)) {
        return "idle";
    }
    return isActiveTaskStatus(task.status) ? "download" : "check";
}

// The row is keyed by the task's id rather than by its position in the list.
Element taskRow(const AppState& state, const DownloadTask& task, const ui::Texts& t) {
    // The catalogue may lack the task's tool; the pointer is then null and the raw tool id stands
    // in for the name.
    const ToolManifest* manifest = findCatalogueTool(state.catalogue, task.toolId);
    std::string name =
        manifest != nullptr ? toolDisplayName(*manifest, state.settings.locale) : task.toolId;
    std::string statusText = str(t.group(ui::TextGroup::downloadStatuses, task.status.text()));
    const bool active = isActiveTaskStatus(task.status);
    const bool paused = isPausedTaskStatus(task.status);
    // Clamped for the text, so a reported 130 reads as 100 and -5 as 0.
    std::string percent = std::to_string(std::clamp(task.progressPercent, 0, 100));
    // Stays empty for a task that is neither active nor paused, so its row is given no progress
    // value and shows the plain status text instead.
    std::optional<double> value;
    if (active || paused) {
        value = task.progressPercent;
    }
    // A paused task says how far it got (its description already says it is paused).
    std::string status = active   ? t.format("downloads.progressPercent", {{"percent", percent}})
                         : paused ? views::downloadBytesSoFar(t, task)
                                  : statusText;
    return kit::progressRow(
               {
                   .title = name + " · " +
                            str(t.group(ui::TextGroup::downloadTaskKinds, enumText(task.kind))),
                   .iconKey = str(taskIcon(task)),
                   .description =
                       statusText + " · " +
                       t.format(
                           "downloads.packageSize",
                           {{"size", ui::packageSize(static_cast<std::int64_t>(task.sizeBytes))}}) +
                       " · " + t.retrySummary(task.retryCount, task.maxRetries),
                   .value = value,
                   .progressLabel = str(t["downloads.progressLabel"]),
                   .status = std::move(status),
                   .action = views::downloadPauseButton(t, task, name),
               })
        .setKey(task.id);
}

}  // namespace

Element downloadsView(const AppState& state, const ui::Texts& t) {
    const std::vector<DownloadTask>& tasks = state.runtime.downloadTasks;
    Element body;
    if (tasks.empty()) {
        body = kit::emptyState({.title = str(t["downloads.emptyTitle"]),
                                .description = str(t["downloads.emptyDescription"])});
    } else {
        body = el("div").cls("download-list");
        for (const DownloadTask& task : tasks) {
            body.add(taskRow(state, task, t));
        }
    }
    // The section around the queue is the same for an empty and a filled list; only the body
    // differs.
    return views::pageStack("downloads-view",
                            {views::pageHeading(t["downloads.kicker"], t["downloads.title"],
                                                t["downloads.description"]),
                             views::contentSection({
                                 .extraClass = "download-queue-section",
                                 .headingId = "downloads-queue-heading",
                                 .heading = str(t["downloads.queue"]),
                                 .body = {std::move(body)},
                             })});
}

}  // namespace kl
