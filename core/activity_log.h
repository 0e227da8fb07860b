#pragma once

// The activity log: what the hub did, newest first, at most 80 entries, each in both
// languages. Entries are never edited or removed one by one; they leave the list only when
// newer entries push them past the bound.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/records.h"

namespace kl {

class Clock;
class Random;
struct ToolManifest;

inline constexpr std::size_t kMaxAuditLogEntries = 80;

// An entry about a tool: id from makeId("log-{category}", the tool id), level "error" when
// the status is "failed" (else "info"), message {"zh-CN": zhMessage, "en-US": enMessage},
// timestamp the clock's current time, toolId the manifest's id. `taskId` and `metadata`
// (an object) are present only when given.
[[nodiscard]] AuditLogEntry toolLogEntry(const LogCategory& category, std::string zhMessage,
                                         std::string enMessage, const ToolManifest& manifest,
                                         const LogStatus& status, const Clock& clock,
                                         Random& random,
                                         std::optional<std::string> taskId = std::nullopt,
                                         std::optional<Json> metadata = std::nullopt);

// An entry about no tool: as toolLogEntry with the subject "hub" in its id, and neither a
// toolId nor a taskId.
[[nodiscard]] AuditLogEntry hubLogEntry(const LogCategory& category, std::string zhMessage,
                                        std::string enMessage, const LogStatus& status,
                                        const Clock& clock, Random& random,
                                        std::optional<Json> metadata = std::nullopt);

// The log after adding `added`. With nothing added, `current` exactly as it is (not
// re-sorted). Otherwise the added entries in their given order before the current ones,
// stably sorted by the instant of their timestamps, latest first, and cut to 80. So among
// equal timestamps the added entries come first and keep their given order.
//
// A timestamp that does not parse as an ISO 8601 instant sorts after every one that does,
// as if it were the oldest; such entries keep their relative order. This keeps the order a
// strict weak ordering whatever the stored texts are, and the unreadable entries are the
// first to be dropped.
[[nodiscard]] std::vector<AuditLogEntry> mergeLogEntries(const std::vector<AuditLogEntry>& current,
                                                         const std::vector<AuditLogEntry>& added);

// The whole list sorted and cut by the same rule, even though nothing is added (the
// reconciliation after a catalogue sync does this).
[[nodiscard]] std::vector<AuditLogEntry> sortLogEntries(const std::vector<AuditLogEntry>& entries);

}  // namespace kl
