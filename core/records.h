#pragma once

// The vocabulary the hub core and the interface share: bilingual text and its lookup, the
// identifier scheme, the structured error of the sync and the install pipeline, the status
// enumerations, and the four record kinds of the runtime state with their container.
//
// Records are plain values whose member names are their JSON names. Every change of the
// runtime state is a pure function that returns a new value and leaves its input alone.
//
// JSON forms. toJson writes the members in the order listed in each record, leaves out an
// optional member that is absent (never "" or null in its place) and never throws. The
// readers (`…FromJson`) accept any JSON value and never throw; how each member falls back
// when it is missing or of the wrong type is documented at the record. Rules shared by all:
//  - An optional text member that is missing, not a string or the empty string reads as
//    absent; an optional object member that is not an object reads as absent.
//  - A status that is a string is kept as it is, known or not (OpenEnum), so a value this
//    build does not know survives a load and a save.
//  - A record that cannot be read at all (not an object, or lacking a member it is
//    identified by) makes its reader answer nullopt, and a list reader leaves it out.
// For records that this code wrote, toJson(…FromJson(x)) gives x back exactly.

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "core/open_enum.h"

namespace kl {

class Clock;
class Random;
struct ToolManifest;  // core/manifest.h

// ---------------------------------------------------------------------------------------
// Locales and bilingual text

inline constexpr std::string_view kLocaleZhCN = "zh-CN";  // the default locale
inline constexpr std::string_view kLocaleEnUS = "en-US";

// A text in several languages: (locale, text) members in their stored order. Texts the
// core makes have exactly "zh-CN" then "en-US"; texts read from outside keep every string
// member they have, in order, extra locales included.
struct LocalizedText {
    struct Member {
        std::string locale;
        std::string text;
        bool operator==(const Member&) const = default;
    };
    std::vector<Member> members;

    // {"zh-CN": zh, "en-US": en}
    static LocalizedText of(std::string zh, std::string en);

    // The member for `locale`, or nullptr when there is none.
    const std::string* find(std::string_view locale) const;

    bool operator==(const LocalizedText&) const = default;
};

// The text for `locale` if that member is present, else the "zh-CN" member if present,
// else the first member, else "". A present member is returned even when it is empty.
[[nodiscard]] std::string localize(const LocalizedText& text, std::string_view locale);
// The same rule over a JSON object of locale-keyed strings; members that are not strings
// count as absent, and a value that is not an object gives "".
[[nodiscard]] std::string localize(const Json& text, std::string_view locale);

// The tool's name in `locale`: its `displayName` member for the locale if present, else
// its "zh-CN" member, else the manifest's `name`.
[[nodiscard]] std::string toolDisplayName(const ToolManifest& manifest, std::string_view locale);

// {"zh-CN": …, "en-US": …, …} in member order.
Json toJson(const LocalizedText& text);
// The string members of an object, in order; other members are left out. Not an object:
// the text without members.
LocalizedText localizedTextFromJson(const Json& value);

// ---------------------------------------------------------------------------------------
// Identifiers

// "{prefix}-{subject}-{time}-{random}": the subject with every character (UTF-8 code point;
// each byte of an invalid sequence counts as one) other than A-Z, a-z, 0-9 and "-" replaced
// by one "-"; the clock's milliseconds since the epoch in base 36 (0-9, a-z); six characters
// drawn from 0-9 and a-z. Identifiers are only compared for equality, never parsed.
[[nodiscard]] std::string makeId(std::string_view prefix, std::string_view subject,
                                 const Clock& clock, Random& random);

// ---------------------------------------------------------------------------------------
// Security checks

enum class CheckState { Pending, Passed, Failed };
template <>
struct EnumTexts<CheckState> {
    static constexpr std::array<std::string_view, 3> kTexts{"pending", "passed", "failed"};
};

// The state a stored value names when it is exactly "pending", "passed" or "failed"; Pending
// for anything else, a missing value (nullptr) included.
[[nodiscard]] CheckState normalizeCheckState(const Json* value);

struct SecurityChecks {
    CheckState sha256 = CheckState::Pending;
    CheckState signature = CheckState::Pending;
    // The digest or the signature check failed.
    bool anyFailed() const {
        return sha256 == CheckState::Failed || signature == CheckState::Failed;
    }
    bool operator==(const SecurityChecks&) const = default;
};

// A partial SecurityChecks: the members it names replace those of the checks it is merged
// into; the others stay.
struct SecurityPatch {
    std::optional<CheckState> sha256;
    std::optional<CheckState> signature;
    bool empty() const { return !sha256 && !signature; }
    bool operator==(const SecurityPatch&) const = default;
};

[[nodiscard]] SecurityChecks mergeSecurity(const SecurityChecks& checks,
                                           const SecurityPatch& patch);

Json toJson(const SecurityChecks& checks);
// Both members normalised; a value that is not an object reads as both Pending.
SecurityChecks securityChecksFromJson(const Json* value);
// Only the members present (as any value, normalised).
Json toJson(const SecurityPatch& patch);
SecurityPatch securityPatchFromJson(const Json* value);

// ---------------------------------------------------------------------------------------
// The structured error

enum class HubErrorCode {
    ManifestFetchFailed,
    DownloadFailed,
    Sha256Mismatch,
    SignatureInvalid,
    SignatureUnsupported,
    // A catalogue refused before anything of it was used (core/catalogue_trust.h).
    CatalogueSignatureMissing,
    CatalogueSignatureInvalid,
    CatalogueSignatureUnavailable,
    CatalogueStale,
};
template <>
struct EnumTexts<HubErrorCode> {
    static constexpr std::array<std::string_view, 9> kTexts{"manifest-fetch-failed",
                                                            "download-failed",
                                                            "sha256-mismatch",
                                                            "signature-invalid",
                                                            "signature-unsupported",
                                                            "catalogue-signature-missing",
                                                            "catalogue-signature-invalid",
                                                            "catalogue-signature-unavailable",
                                                            "catalogue-stale"};
};

struct HubError {
    HubErrorCode code = HubErrorCode::DownloadFailed;
    LocalizedText localizedMessage;
    std::optional<Json> metadata;  // an object when present
    bool retryable = false;
    SecurityPatch security;  // the check this failure failed; empty for none

    // The plain message for diagnostics: the en-US text.
    std::string message() const;

    bool operator==(const HubError&) const = default;
};

// What any failure becomes. A HubError is returned unchanged. Anything else becomes the
// generic "download-failed" error (not retryable) whose metadata is {"error": the failure's
// text}: an exception's what(), or the plain text given.
[[nodiscard]] HubError toHubError(const HubError& error);
[[nodiscard]] HubError toHubError(const std::exception& error);
[[nodiscard]] HubError toHubError(std::string_view failureText);
// A captured exception: a HubError, a std::exception or anything else ("unknown error").
// A null pointer also gives the generic error.
[[nodiscard]] HubError toHubError(const std::exception_ptr& failure);

Json toJson(const HubError& error);
// Not an object or no known `code`: nullopt. `retryable` not a boolean: false.
std::optional<HubError> hubErrorFromJson(const Json& value);

// ---------------------------------------------------------------------------------------
// Patches of optional members

struct ClearMember {
    explicit constexpr ClearMember() = default;
};
// Assign to an OptionalPatch to remove the member: patch.installedVersion = kClear.
inline constexpr ClearMember kClear{};

// The change a patch makes to an optional member: leave it (the default), set it, or
// remove it.
template <class T>
class OptionalPatch {
public:
    OptionalPatch() = default;
    OptionalPatch(ClearMember) : m_action(Action::Clear) {}
    template <class U>
    requires std::is_constructible_v<T, U&&> OptionalPatch(U&& value)
        : m_action(Action::Set), m_value(std::forward<U>(value)) {}

    bool leaves() const { return m_action == Action::Leave; }
    bool clears() const { return m_action == Action::Clear; }

    void applyTo(std::optional<T>& member) const {
        if (m_action == Action::Set) {
            member = *m_value;
        } else if (m_action == Action::Clear) {
            member.reset();
        }
    }

    bool operator==(const OptionalPatch&) const = default;

private:
    enum class Action { Leave, Set, Clear };
    Action m_action = Action::Leave;
    std::optional<T> m_value;
};

// ---------------------------------------------------------------------------------------
// Tool lifecycle state

enum class ToolStatusKind {
    Available,
    NotInstalled,  // treated exactly like Available; never set by the hub
    Downloading,
    Installed,
    Launching,
    Running,
    Uninstalling,
    UpdateAvailable,
    Failed,
    Other,
};
template <>
struct EnumTexts<ToolStatusKind> {
    static constexpr std::array<std::string_view, 9> kTexts{
        "available", "notInstalled", "downloading",     "installed", "launching",
        "running",   "uninstalling", "updateAvailable", "failed"};
};
using ToolStatus = OpenEnum<ToolStatusKind>;

// One per catalogue tool.
//
// Reading: not an object, or `toolId` not a string → unreadable (it can never be matched to
// a tool). `status` not a string → "available". `latestVersion` not a string → "" (which
// lifecycleStateFor fills from the manifest). `security` members normalised.
struct ToolLifecycleState {
    std::string toolId;
    ToolStatus status;
    std::string latestVersion;
    std::optional<std::string> installedVersion;  // absent while the tool is not installed
    std::optional<std::string> lastStartedAt;     // the last successful launch
    SecurityChecks security;

    bool operator==(const ToolLifecycleState&) const = default;
};

// A partial ToolLifecycleState. The tool is named by the manifest it is applied with.
struct LifecyclePatch {
    std::optional<ToolStatus> status;
    std::optional<std::string> latestVersion;
    OptionalPatch<std::string> installedVersion;
    OptionalPatch<std::string> lastStartedAt;
    SecurityPatch security;  // merged member by member

    bool operator==(const LifecyclePatch&) const = default;
};

// {toolId: manifest id, status "available", latestVersion: manifest version, both checks
// pending}: the state of every catalogue tool without a record.
[[nodiscard]] ToolLifecycleState defaultLifecycleState(const ToolManifest& manifest);

// The first record whose toolId is the manifest's id, with an empty latestVersion filled with
// the manifest's version; else the default state.
[[nodiscard]] ToolLifecycleState lifecycleStateFor(const std::vector<ToolLifecycleState>& states,
                                                   const ToolManifest& manifest);

// The tool's state from lifecycleStateFor with the patch applied, replacing the first record
// of the tool in place, or appended at the end when there was none. Other records and their
// order are untouched.
[[nodiscard]] std::vector<ToolLifecycleState> upsertLifecycleState(
    const std::vector<ToolLifecycleState>& states, const ToolManifest& manifest,
    const LifecyclePatch& patch);

Json toJson(const ToolLifecycleState& state);
std::optional<ToolLifecycleState> lifecycleStateFromJson(const Json& value);

// ---------------------------------------------------------------------------------------
// Download tasks

enum class TaskKind { Install, Update };
template <>
struct EnumTexts<TaskKind> {
    static constexpr std::array<std::string_view, 2> kTexts{"install", "update"};
};

enum class TaskStatusKind {
    Queued,
    Downloading,
    VerifyingSha256,
    VerifyingSignature,
    Installing,
    Completed,
    Failed,
    Paused,
    Other,
};
template <>
struct EnumTexts<TaskStatusKind> {
    static constexpr std::array<std::string_view, 8> kTexts{
        "queued",     "downloading", "verifyingSha256", "verifyingSignature",
        "installing", "completed",   "failed",          "paused"};
};
using TaskStatus = OpenEnum<TaskStatusKind>;

// True for the five statuses of a task that is still running: queued, downloading,
// verifyingSha256, verifyingSignature and installing. False for completed, failed, paused and
// any unknown status.
[[nodiscard]] bool isActiveTaskStatus(const TaskStatus& status);

// A paused task has not ended: it waits, with the bytes it has so far, until the user
// resumes it (also after a restart). It occupies its tool but no download slot. (An older
// build reads "paused" as an unknown status: an ended task.)
[[nodiscard]] bool isPausedTaskStatus(const TaskStatus& status);

// Active or paused: the task still belongs to its tool's next version.
[[nodiscard]] bool isUnfinishedTaskStatus(const TaskStatus& status);

inline constexpr int kTaskMaxRetries = 2;

// One per install or update request.
//
// Reading: not an object, or `id` or `toolId` not a string → unreadable. `kind` other than
// "install"/"update" → install. `status` not a string → "failed" (a task whose state is
// unknown is not running and must not block a new request). Texts not strings → "".
// Numbers not numbers → 0 (`maxRetries` → 2); `progressPercent` is held within 0-100 and
// the integer members are rounded to whole numbers. `errorMessage` without any string member
// → absent. `security` members normalised.
struct DownloadTask {
    std::string id;
    TaskKind kind = TaskKind::Install;
    std::string toolId;
    std::string version;
    std::string platform;
    std::string packageUrl;
    double sizeBytes = 0;  // written as a JSON integer when whole
    std::string sourceMode;
    TaskStatus status;
    double downloadedBytes = 0;  // written as a JSON integer when whole
    int progressPercent = 0;
    int retryCount = 0;
    int maxRetries = kTaskMaxRetries;
    SecurityChecks security;
    std::optional<LocalizedText> errorMessage;
    std::string createdAt;
    std::string updatedAt;
    std::optional<std::string> completedAt;

    bool operator==(const DownloadTask&) const = default;
};

// A partial DownloadTask: the members a running task changes. The identity of the task and
// what it downloads are fixed when it is created.
struct TaskPatch {
    std::optional<TaskStatus> status;
    std::optional<double> downloadedBytes;
    std::optional<int> progressPercent;
    std::optional<int> retryCount;
    SecurityPatch security;                     // merged member by member
    std::optional<LocalizedText> errorMessage;  // replaced only when given; never cleared
    std::optional<std::string> updatedAt;
    OptionalPatch<std::string> completedAt;

    bool operator==(const TaskPatch&) const = default;
};

struct HubRuntimeState;

// The state with the task `taskId` patched; every other task is untouched. An id that
// matches no task gives a state equal to the input.
[[nodiscard]] HubRuntimeState patchTask(const HubRuntimeState& state, std::string_view taskId,
                                        const TaskPatch& patch);

Json toJson(const DownloadTask& task);
std::optional<DownloadTask> downloadTaskFromJson(const Json& value);

// The task history is bounded like the activity log, so that the state document stays far
// below the host's limit however many installs a user makes.
inline constexpr std::size_t kMaxFinishedTasks = 80;

// The tasks kept: every unfinished task, and of the ended ones (completed, failed, or of any
// unknown status) the first kMaxFinishedTasks in list order, which runs newest first. The
// order is kept. A list within the bound comes back unchanged.
[[nodiscard]] std::vector<DownloadTask> boundDownloadTasks(std::vector<DownloadTask> tasks);

// ---------------------------------------------------------------------------------------
// Launch sessions

inline constexpr std::string_view kLaunchStatusLaunching = "launching";
inline constexpr std::string_view kLaunchStatusRunning = "running";

// One per launch request.
//
// Reading: not an object, or `id` or `toolId` not a string → unreadable. `entryCommand` and
// `createdAt` not strings → "". `launchArgs` not an array → none; its elements that are not
// strings are left out. `status` not a string → "launching" (the launch was never reported
// as succeeded).
struct LaunchSession {
    std::string id;
    std::string toolId;
    std::string entryCommand;
    std::vector<std::string> launchArgs;
    std::string status{kLaunchStatusLaunching};
    std::string createdAt;
    std::optional<std::string> lastHeartbeatAt;  // when the launch succeeded

    bool operator==(const LaunchSession&) const = default;
};

Json toJson(const LaunchSession& session);
std::optional<LaunchSession> launchSessionFromJson(const Json& value);

// ---------------------------------------------------------------------------------------
// Activity log entries (builders and merging in core/activity_log.h)

enum class LogCategoryKind {
    Update,
    Download,
    Security,
    Install,
    Uninstall,
    Launch,
    License,
    Other
};
template <>
struct EnumTexts<LogCategoryKind> {
    static constexpr std::array<std::string_view, 7> kTexts{
        "update", "download", "security", "install", "uninstall", "launch", "license"};
};
using LogCategory = OpenEnum<LogCategoryKind>;

enum class LogLevel { Info, Error };
template <>
struct EnumTexts<LogLevel> {
    static constexpr std::array<std::string_view, 2> kTexts{"info", "error"};
};

enum class LogStatusKind { Started, Succeeded, Failed, Other };
template <>
struct EnumTexts<LogStatusKind> {
    static constexpr std::array<std::string_view, 3> kTexts{"started", "succeeded", "failed"};
};
using LogStatus = OpenEnum<LogStatusKind>;

// "error" for a failed entry, "info" for every other.
[[nodiscard]] LogLevel logLevelFor(const LogStatus& status);

// One line of the activity log.
//
// Reading: not an object, or `id` not a string → unreadable. `category` and `status` not
// strings → "" (kept as unknown values). `level` other than "info"/"error" → the level the
// status implies. `message` → localizedTextFromJson. `timestamp` not a string → "" (such an
// entry sorts as the oldest, see mergeLogEntries).
struct AuditLogEntry {
    std::string id;
    LogCategory category;
    LogLevel level = LogLevel::Info;
    LocalizedText message;
    std::optional<Json> metadata;  // an object when present
    LogStatus status;
    std::optional<std::string> taskId;
    std::string timestamp;
    std::optional<std::string> toolId;

    bool operator==(const AuditLogEntry&) const = default;
};

Json toJson(const AuditLogEntry& entry);
std::optional<AuditLogEntry> auditLogEntryFromJson(const Json& value);

// ---------------------------------------------------------------------------------------
// The runtime state

inline constexpr std::size_t kMaxLaunchSessions = 20;

struct HubRuntimeState {
    std::vector<AuditLogEntry> auditLogs;             // newest first, at most 80
    std::vector<DownloadTask> downloadTasks;          // newest first, boundDownloadTasks
    std::vector<LaunchSession> launchSessions;        // newest first, at most 20
    std::vector<ToolLifecycleState> lifecycleStates;  // one per tool

    bool operator==(const HubRuntimeState&) const = default;
};

// Four empty lists: the state before the local document is read, or when none can be.
[[nodiscard]] HubRuntimeState emptyRuntimeState();

// {"auditLogs": […], "downloadTasks": […], "launchSessions": […], "lifecycleStates": […]}
Json toJson(const HubRuntimeState& state);
// A list member that is not an array reads as empty; unreadable elements are left out,
// the others keep their order. Lists are not sorted or cut here. Not an object: empty.
HubRuntimeState runtimeStateFromJson(const Json& value);

}  // namespace kl
