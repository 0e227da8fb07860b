/*
 * Builds activity log entries and keeps a list of them ordered and bounded. Both public builders
 * go through buildEntry, which fills the members the two kinds share; the tool variant then adds
 * the tool and task ids. Merging and sorting work on pointers to the caller's entries, and
 * sortAndCut copies out those that survive the cut. Nothing is stored here: the clock, the random
 * source and the list come from the caller, and a new value goes back.
 */
#include "core/activity_log.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/time.h"
#include "core/manifest.h"
#include "platform/clock.h"

namespace kl {

namespace {

// The subject goes into the id and nowhere else, so toolLogEntry has to set toolId itself.
AuditLogEntry buildEntry(const LogCategory& category, std::string_view subject,
                         std::string zhMessage, std::string enMessage, const LogStatus& status,
                         const Clock& clock, Random& random, std::optional<Json> metadata) {
    AuditLogEntry entry;
    entry.id = makeId("log-" + std::string(category.text()), subject, clock, random);
    entry.category = category;
    entry.level = logLevelFor(status);
    entry.message = LocalizedText::of(std::move(zhMessage), std::move(enMessage));
    // Metadata that is not a JSON object, an array or a string say, is dropped without an error.
    if (metadata && metadata->is_object()) {
        entry.metadata = std::move(metadata);
    }
    entry.status = status;
    entry.timestamp = isoTimestamp(clock.nowMs());
    return entry;
}

// Entries ordered newest first; an unreadable timestamp counts as older than any readable
// one and as old as any other unreadable one.
struct Keyed {
    // Empty when the entry's timestamp does not parse.
    std::optional<std::int64_t> instant;
    // Borrowed from the caller's vector, which must stay unchanged until sortAndCut has copied the
    // entries.
    const AuditLogEntry* entry;
};

bool newerFirst(const Keyed& a, const Keyed& b) {
    if (!a.instant || !b.instant) {
        // Two unreadable instants give false both ways, which makes them equal to the sort.
        return a.instant.has_value() && !b.instant.has_value();
    }
    return *a.instant > *b.instant;
}

std::vector<AuditLogEntry> sortAndCut(std::vector<const AuditLogEntry*> entries) {
    std::vector<Keyed> keyed;
    keyed.reserve(entries.size());
    for (const AuditLogEntry* entry : entries) {
        keyed.push_back({parseIsoInstant(entry->timestamp), entry});
    }
    // Stability matters: mergeLogEntries relies on its input order to decide between equal
    // instants.
    std::stable_sort(keyed.begin(), keyed.end(), newerFirst);
    std::vector<AuditLogEntry> result;
    // With 78 current and 5 added entries, 83 are sorted and the last three are dropped.
    std::size_t kept = std::min(keyed.size(), kMaxAuditLogEntries);
    result.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) {
        result.push_back(*keyed[i].entry);
    }
    return result;
}

}  // namespace

AuditLogEntry toolLogEntry(const LogCategory& category, std::string zhMessage,
                           std::string enMessage, const ToolManifest& manifest,
                           const LogStatus& status, const Clock& clock, Random& random,
                           std::optional<std::string> taskId, std::optional<Json> metadata) {
    AuditLogEntry entry =
        buildEntry(category, manifest.id, std::move(zhMessage), std::move(enMessage), status, clock,
                   random, std::move(metadata));
    // An empty task id counts as none.
    if (taskId && !taskId->empty()) {
        entry.taskId = std::move(taskId);
    }
    entry.toolId = manifest.id;
    return entry;
}

AuditLogEntry hubLogEntry(const LogCategory& category, std::string zhMessage, std::string enMessage,
                          const LogStatus& status, const Clock& clock, Random& random,
                          std::optional<Json> metadata) {
    return buildEntry(category, "hub", std::move(zhMessage), std::move(enMessage), status, clock,
                      random, std::move(metadata));
}

std::vector<AuditLogEntry> mergeLogEntries(const std::vector<AuditLogEntry>& current,
                                           const std::vector<AuditLogEntry>& added) {
    if (added.empty()) {
        return current;
    }
    std::vector<const AuditLogEntry*> combined;
    combined.reserve(added.size() + current.size());
    for (const AuditLogEntry& entry : added) {
        combined.push_back(&entry);
    }
    for (const AuditLogEntry& entry : current) {
        combined.push_back(&entry);
    }
    return sortAndCut(std::move(combined));
}

std::vector<AuditLogEntry> sortLogEntries(const std::vector<AuditLogEntry>& entries) {
    std::vector<const AuditLogEntry*> all;
    all.reserve(entries.size());
    for (const AuditLogEntry& entry : entries) {
        all.push_back(&entry);
    }
    return sortAndCut(std::move(all));
}

}  // namespace kl
