/*
 * Converts the hub's runtime records between JSON and C++ values, and derives changed records from
 * existing ones. Reading starts at runtimeStateFromJson, which runs a reader over the elements of
 * each list; a record without its identifying members is dropped, while other missing or mistyped
 * members get defaults. Writing mirrors this through the toJson overloads, which omit absent
 * optional members. Updates such as patchTask and upsertLifecycleState take the old value by const
 * reference and return a changed copy, so the caller has to store the result. The rest builds
 * identifiers, picks a text for a locale and turns failures of several types into a HubError.
 */
#include "core/records.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/manifest.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace kl {

// ---------------------------------------------------------------------------------------
// Reading helpers

namespace {

// The fallback covers a missing member and one that is not a string. A stored empty text counts as
// present and is returned as it is, unlike in optionalString.
std::string stringOr(const Json& object, std::string_view key, std::string_view fallback = {}) {
    const Json* member = jsonMember(object, key);
    if (member != nullptr && member->is_string()) {
        return member->get_ref<const std::string&>();
    }
    return std::string(fallback);
}

// Optional text members: missing, not a string or "" read as absent.
std::optional<std::string> optionalString(const Json& object, std::string_view key) {
    const Json* member = jsonMember(object, key);
    if (member == nullptr || !member->is_string() ||
        member->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return member->get_ref<const std::string&>();
}

// A member of any other type, null and arrays included, reads as absent. The result is a copy, so
// it does not depend on the lifetime of the document it was read from.
std::optional<Json> optionalObject(const Json& object, std::string_view key) {
    const Json* member = jsonMember(object, key);
    if (member == nullptr || !member->is_object()) {
        return std::nullopt;
    }
    return *member;
}

double numberOr(const Json& object, std::string_view key, double fallback) {
    return jsonNumber(object, key).value_or(fallback);
}

// Reads a number into an int between low and high, both inclusive. NaN is tested separately
// because clamping would not bring it into range. With bounds 0 and 100, 49.5 gives 50, 250 gives
// 100 and -3 gives 0.
int wholeNumberOr(const Json& object, std::string_view key, int fallback, int low, int high) {
    std::optional<double> number = jsonNumber(object, key);
    if (!number || std::isnan(*number)) {
        return fallback;
    }
    // Rounding and clamping both happen on the double, since converting a double outside the range
    // of int is undefined behaviour. 3e9 with the full int range therefore becomes 2147483647.
    double rounded = std::round(*number);
    return static_cast<int>(
        std::clamp(rounded, static_cast<double>(low), static_cast<double>(high)));
}

// A whole number is written as a JSON integer so that 1024 stays 1024 (not 1024.0).
Json numberJson(double value) {
    // JSON has no notation for infinity or NaN, so both are written as 0.
    if (!std::isfinite(value)) {
        return 0;
    }
    // The bounds are -2^63 and 2^63 and both are excluded, because casting 2^63 to int64 would be
    // undefined. Whole values beyond them, and fractions such as 1.5, stay floating point.
    if (value == std::floor(value) && value > -9.2233720368547758e18 &&
        value < 9.2233720368547758e18) {
        return static_cast<std::int64_t>(value);
    }
    return value;
}

// Reads a status-like member without losing unknown texts. The fallback applies only when there is
// no text at all; a text outside the table comes back as Other holding that text, so it can be
// written out again unchanged.
template <class Kind>
OpenEnum<Kind> openEnumOr(const Json& object, std::string_view key, Kind fallback) {
    const Json* member = jsonMember(object, key);
    if (member == nullptr || !member->is_string()) {
        return fallback;
    }
    return OpenEnum<Kind>::fromText(member->get_ref<const std::string&>());
}

// Copies the view into an owned string, so the JSON value does not depend on the buffer behind the
// view.
Json stringJson(std::string_view text) {
    return std::string(text);
}

// Builds a list from the elements that the reader accepts, in their stored order. An element for
// which it returns nullopt is skipped, so one bad record does not cost the others. It will also be
// missing when the list is next written. A missing or non-array member gives an empty list.
template <class T, class Reader>
std::vector<T> readList(const Json& object, std::string_view key, Reader read) {
    std::vector<T> result;
    const Json* list = jsonMember(object, key);
    if (list == nullptr || !list->is_array()) {
        return result;
    }
    result.reserve(list->size());
    for (const Json& element : *list) {
        if (std::optional<T> item = read(element)) {
            result.push_back(std::move(*item));
        }
    }
    return result;
}

// The toJson overloads for the record types are defined further down; the call finds them through
// the namespace of T when the template is instantiated. Starting from an explicit array makes an
// empty vector come out as [] and not null.
template <class T>
Json writeList(const std::vector<T>& items) {
    Json list = Json::array();
    for (const T& item : items) {
        list.push_back(toJson(item));
    }
    return list;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Bilingual text

LocalizedText LocalizedText::of(std::string zh, std::string en) {
    // The Chinese member goes first, and localize relies on member order when it has to settle for
    // any text.
    LocalizedText text;
    text.members.push_back({std::string(kLocaleZhCN), std::move(zh)});
    text.members.push_back({std::string(kLocaleEnUS), std::move(en)});
    return text;
}

// Returns the first exact match, or null when the locale is absent. The pointer refers into
// members, so it must not be used after that vector changes or the LocalizedText is gone.
const std::string* LocalizedText::find(std::string_view locale) const {
    for (const Member& member : members) {
        if (member.locale == locale) {
            return &member.text;
        }
    }
    return nullptr;
}

// Tries the requested locale, then Chinese, then the first member whatever its language, and gives
// an empty string only if none of these yields text. A member that exists but is empty still
// counts as found and ends the search.
std::string localize(const LocalizedText& text, std::string_view locale) {
    if (const std::string* found = text.find(locale)) {
        return *found;
    }
    if (const std::string* found = text.find(kLocaleZhCN)) {
        return *found;
    }
    return text.members.empty() ? std::string() : text.members.front().text;
}

// The same order of preference, applied directly to a JSON value. The last step takes the first
// member that is a string and passes over others, and a value that is not an object ends as an
// empty string.
std::string localize(const Json& text, std::string_view locale) {
    if (auto found = jsonString(text, locale)) {
        return *found;
    }
    if (auto found = jsonString(text, kLocaleZhCN)) {
        return *found;
    }
    if (text.is_object()) {
        for (const auto& member : text.items()) {
            if (member.value().is_string()) {
                return member.value().get<std::string>();
            }
        }
    }
    return {};
}

// Unlike localize, this does not settle for a member in some third language: after the requested
// locale and Chinese it uses the manifest's plain name.
std::string toolDisplayName(const ToolManifest& manifest, std::string_view locale) {
    if (const std::string* found = manifest.displayName.find(locale)) {
        return *found;
    }
    if (const std::string* found = manifest.displayName.find(kLocaleZhCN)) {
        return *found;
    }
    return manifest.name;
}

// Members are keyed by locale, so if a locale occurs twice the later text wins, whereas find
// returns the earlier one.
Json toJson(const LocalizedText& text) {
    Json object = Json::object();
    for (const auto& member : text.members) {
        object[member.locale] = member.text;
    }
    return object;
}

// Takes whatever string members are there and ignores the rest; a value that is not an object
// gives a text without members. Callers can test members.empty() to see that nothing usable was
// stored.
LocalizedText localizedTextFromJson(const Json& value) {
    LocalizedText text;
    if (!value.is_object()) {
        return text;
    }
    for (const auto& member : value.items()) {
        if (member.value().is_string()) {
            text.members.push_back({member.key(), member.value().get<std::string>()});
        }
    }
    return text;
}

// ---------------------------------------------------------------------------------------
// Identifiers

namespace {

constexpr std::string_view kBase36Digits = "0123456789abcdefghijklmnopqrstuvwxyz";

// Spelled out as ASCII ranges so that the result does not depend on the C locale, as isalnum
// would.
bool isIdCharacter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// The length of the UTF-8 sequence starting at text[pos], or 1 for a byte that does not
// start a well-formed sequence.
std::size_t utf8SequenceLength(std::string_view text, std::size_t pos) {
    // 0xC0, 0xC1 and bytes from 0xF5 up cannot start a UTF-8 sequence, and continuation bytes
    // cannot either; they get length 0 here and are then treated as single bytes. For example,
    // 0xE6 announces three bytes, but with only one byte left in the text the result is 1.
    auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = lead < 0x80                   ? 1
                         : lead >= 0xC2 && lead < 0xE0 ? 2
                         : lead >= 0xE0 && lead < 0xF0 ? 3
                         : lead >= 0xF0 && lead < 0xF5 ? 4
                                                       : 0;
    if (length == 0 || pos + length > text.size()) {
        return 1;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) {
            return 1;
        }
    }
    return length;
}

// Replaces each character outside letters, digits and '-' with one '-', counting a multi-byte
// UTF-8 sequence as one character. "my.tool" becomes "my-tool", and a three-byte Chinese character
// becomes a single dash instead of three. Neighbouring dashes are not merged, and an empty subject
// stays empty.
std::string cleanIdSubject(std::string_view subject) {
    std::string cleaned;
    cleaned.reserve(subject.size());
    std::size_t pos = 0;
    while (pos < subject.size()) {
        auto c = static_cast<unsigned char>(subject[pos]);
        if (isIdCharacter(c)) {
            cleaned.push_back(static_cast<char>(c));
            ++pos;
        } else {
            cleaned.push_back('-');
            // The length is at least 1, so the loop advances even over malformed bytes.
            pos += utf8SequenceLength(subject, pos);
        }
    }
    return cleaned;
}

// Collects digits from the lowest up and reverses them at the end, which is why the sign is
// appended last. 71 gives remainder 35 and then 1, so "z1" is reversed to "1z"; -71 gives "-1z".
std::string base36(std::int64_t value) {
    bool negative = value < 0;
    // Work on the magnitude as unsigned so that the smallest int64 does not overflow.
    std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    std::string digits;
    // The body runs before the test so that 0 yields "0" and not an empty string.
    do {
        digits.push_back(kBase36Digits[magnitude % 36]);
        magnitude /= 36;
    } while (magnitude != 0);
    if (negative) {
        digits.push_back('-');
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

}  // namespace

// Joins prefix, cleaned subject, clock time in base 36 and six random base-36 digits. With prefix
// "task", subject "my.tool" and a clock reading of 71 the id starts with "task-my-tool-1z-". The
// prefix is used as given, without cleaning. Nothing here compares the id with existing ones: two
// ids for the same subject and millisecond differ only through the random part.
std::string makeId(std::string_view prefix, std::string_view subject, const Clock& clock,
                   Random& random) {
    std::string id(prefix);
    id += '-';
    id += cleanIdSubject(subject);
    id += '-';
    id += base36(clock.nowMs());
    id += '-';
    for (int i = 0; i < 6; ++i) {
        // The index is not checked, so below(36) has to return a value from 0 to 35.
        id += kBase36Digits[random.below(36)];
    }
    return id;
}

// ---------------------------------------------------------------------------------------
// Security checks

CheckState normalizeCheckState(const Json* value) {
    // The check states are a closed set: unlike a status held in an OpenEnum, an unknown text is
    // not kept but becomes Pending, and Pending is what gets written next time.
    if (value == nullptr || !value->is_string()) {
        return CheckState::Pending;
    }
    return enumFromText<CheckState>(value->get_ref<const std::string&>())
        .value_or(CheckState::Pending);
}

// An unset field of the patch leaves the current state alone. A field set to Pending is a real
// change and resets a check that already had a result.
SecurityChecks mergeSecurity(const SecurityChecks& checks, const SecurityPatch& patch) {
    return {patch.sha256.value_or(checks.sha256), patch.signature.value_or(checks.signature)};
}

Json toJson(const SecurityChecks& checks) {
    Json object = Json::object();
    object["sha256"] = stringJson(enumText(checks.sha256));
    object["signature"] = stringJson(enumText(checks.signature));
    return object;
}

// Each check is read on its own, so an unreadable signature does not affect the sha256 state.
SecurityChecks securityChecksFromJson(const Json* value) {
    if (value == nullptr) {
        return {};
    }
    return {normalizeCheckState(jsonMember(*value, "sha256")),
            normalizeCheckState(jsonMember(*value, "signature"))};
}

// Writes only the fields that are set, because leaving one out is how "no change" survives a round
// trip through securityPatchFromJson.
Json toJson(const SecurityPatch& patch) {
    Json object = Json::object();
    if (patch.sha256) {
        object["sha256"] = stringJson(enumText(*patch.sha256));
    }
    if (patch.signature) {
        object["signature"] = stringJson(enumText(*patch.signature));
    }
    return object;
}

// A missing member stays unset, but one that is present and unreadable becomes Pending. Merging
// the patch later therefore keeps the old state in the first case and overwrites it in the second.
SecurityPatch securityPatchFromJson(const Json* value) {
    SecurityPatch patch;
    if (value == nullptr) {
        return patch;
    }
    if (const Json* sha256 = jsonMember(*value, "sha256")) {
        patch.sha256 = normalizeCheckState(sha256);
    }
    if (const Json* signature = jsonMember(*value, "signature")) {
        patch.signature = normalizeCheckState(signature);
    }
    return patch;
}

// ---------------------------------------------------------------------------------------
// The structured error

std::string HubError::message() const {
    // Without an English text this falls back through localize to Chinese, then to the first
    // member.
    const std::string* english = localizedMessage.find(kLocaleEnUS);
    return english != nullptr ? *english : localize(localizedMessage, kLocaleEnUS);
}

namespace {

// Wraps a failure that carries no structure of its own. The user sees a fixed bilingual message,
// while the original text is kept only under "error" in the metadata. The result is marked as not
// retryable.
HubError genericHubError(std::string failureText) {
    HubError error;
    error.code = HubErrorCode::DownloadFailed;
    error.localizedMessage =
        LocalizedText::of("远程下载或校验流程异常，操作已停止。",
                          "The remote download or verification flow failed, so the operation "
                          "stopped.");
    error.metadata = Json::object({{"error", std::move(failureText)}});
    error.retryable = false;
    return error;
}

}  // namespace

HubError toHubError(const HubError& error) {
    return error;
}

HubError toHubError(const std::exception& error) {
    return genericHubError(error.what());
}

HubError toHubError(std::string_view failureText) {
    return genericHubError(std::string(failureText));
}

// Recovers the type of a stored exception by throwing it again and catching it here. A HubError
// comes back with its own code and metadata; standard exceptions and thrown strings keep their
// text inside a generic error, and anything else becomes "unknown error".
HubError toHubError(const std::exception_ptr& failure) {
    // Rethrowing a null exception_ptr is undefined, so it has to be handled before the try block.
    if (!failure) {
        return genericHubError("unknown error");
    }
    try {
        std::rethrow_exception(failure);
    } catch (const HubError& error) {
        return error;
    } catch (const std::exception& error) {
        return toHubError(error);
    } catch (const std::string& text) {
        return genericHubError(text);
    } catch (const char* text) {
        // Building a std::string from a null pointer is undefined, hence the test.
        return genericHubError(text != nullptr ? text : "unknown error");
    } catch (...) {
        return genericHubError("unknown error");
    }
}

// Metadata and security appear only when they hold something; hubErrorFromJson reads their absence
// back as unset.
Json toJson(const HubError& error) {
    Json object = Json::object();
    object["code"] = stringJson(enumText(error.code));
    object["localizedMessage"] = toJson(error.localizedMessage);
    if (error.metadata) {
        object["metadata"] = *error.metadata;
    }
    object["retryable"] = error.retryable;
    if (!error.security.empty()) {
        object["security"] = toJson(error.security);
    }
    return object;
}

// The code decides whether the value is an error at all: if it is missing or not in the table,
// nothing is returned. The other members are optional, and a missing "retryable" reads as false.
std::optional<HubError> hubErrorFromJson(const Json& value) {
    auto code = jsonString(value, "code");
    std::optional<HubErrorCode> known = code ? enumFromText<HubErrorCode>(*code) : std::nullopt;
    if (!known) {
        return std::nullopt;
    }
    HubError error;
    error.code = *known;
    if (const Json* message = jsonMember(value, "localizedMessage")) {
        error.localizedMessage = localizedTextFromJson(*message);
    }
    error.metadata = optionalObject(value, "metadata");
    error.retryable = jsonBool(value, "retryable").value_or(false);
    error.security = securityPatchFromJson(jsonMember(value, "security"));
    return error;
}

// ---------------------------------------------------------------------------------------
// Tool lifecycle state

ToolLifecycleState defaultLifecycleState(const ToolManifest& manifest) {
    // The state of a tool that has no stored record: available, with the manifest's version as the
    // latest one.
    ToolLifecycleState state;
    state.toolId = manifest.id;
    state.status = ToolStatusKind::Available;
    state.latestVersion = manifest.version;
    return state;
}

namespace {

// The iterator points into the caller's vector, or is its end when the tool has no record. If a
// toolId occurs twice, the first record counts.
std::vector<ToolLifecycleState>::const_iterator findState(
    const std::vector<ToolLifecycleState>& states, std::string_view toolId) {
    return std::find_if(states.begin(), states.end(), [toolId](const ToolLifecycleState& state) {
        return state.toolId == toolId;
    });
}

}  // namespace

// Returns a copy of the stored record, or the default one. A stored latestVersion wins even when
// the manifest names a different version; the manifest only fills in an empty one, which is what
// lifecycleStateFromJson leaves when the member was missing.
ToolLifecycleState lifecycleStateFor(const std::vector<ToolLifecycleState>& states,
                                     const ToolManifest& manifest) {
    auto found = findState(states, manifest.id);
    if (found == states.end()) {
        return defaultLifecycleState(manifest);
    }
    ToolLifecycleState state = *found;
    if (state.latestVersion.empty()) {
        state.latestVersion = manifest.version;
    }
    // The check states are normalised when a record is read; a CheckState holds no other
    // value.
    return state;
}

// Starts from the stored or default record, lays the patch over it and returns a new list. An
// existing record is replaced at its position and a new one goes to the end, so the order of the
// others does not change.
std::vector<ToolLifecycleState> upsertLifecycleState(const std::vector<ToolLifecycleState>& states,
                                                     const ToolManifest& manifest,
                                                     const LifecyclePatch& patch) {
    ToolLifecycleState next = lifecycleStateFor(states, manifest);
    if (patch.status) {
        next.status = *patch.status;
    }
    if (patch.latestVersion) {
        next.latestVersion = *patch.latestVersion;
    }
    patch.installedVersion.applyTo(next.installedVersion);
    patch.lastStartedAt.applyTo(next.lastStartedAt);
    next.security = mergeSecurity(next.security, patch.security);

    std::vector<ToolLifecycleState> result = states;
    auto found = findState(states, manifest.id);
    if (found == states.end()) {
        result.push_back(std::move(next));
    } else {
        // The position was found in states but is valid for result too, since result is still an
        // unmodified copy at this point.
        result[static_cast<std::size_t>(found - states.begin())] = std::move(next);
    }
    return result;
}

Json toJson(const ToolLifecycleState& state) {
    Json object = Json::object();
    object["toolId"] = state.toolId;
    // Writes the kept text, so a status this build does not know goes back to disk as it was read.
    object["status"] = stringJson(state.status.text());
    object["latestVersion"] = state.latestVersion;
    if (state.installedVersion) {
        object["installedVersion"] = *state.installedVersion;
    }
    if (state.lastStartedAt) {
        object["lastStartedAt"] = *state.lastStartedAt;
    }
    object["security"] = toJson(state.security);
    return object;
}

// Only toolId is required. A missing status reads as Available, while an unknown one is kept as
// Other.
std::optional<ToolLifecycleState> lifecycleStateFromJson(const Json& value) {
    auto toolId = jsonString(value, "toolId");
    if (!toolId) {
        return std::nullopt;
    }
    ToolLifecycleState state;
    state.toolId = std::move(*toolId);
    state.status = openEnumOr(value, "status", ToolStatusKind::Available);
    state.latestVersion = stringOr(value, "latestVersion");
    state.installedVersion = optionalString(value, "installedVersion");
    state.lastStartedAt = optionalString(value, "lastStartedAt");
    state.security = securityChecksFromJson(jsonMember(value, "security"));
    return state;
}

// ---------------------------------------------------------------------------------------
// Download tasks

std::vector<DownloadTask> boundDownloadTasks(std::vector<DownloadTask> tasks) {
    // With no more tasks than the limit, there cannot be too many finished ones.
    if (tasks.size() <= kMaxFinishedTasks) {
        return tasks;
    }
    std::size_t finished = 0;
    // Keeps every unfinished task and the finished ones nearest the front, up to the limit. Were
    // the limit 2, the list Completed, Queued, Failed, Completed would lose its last entry. The
    // counter goes up only for finished tasks, because && skips the increment for the others. It
    // is captured by reference since the algorithm may copy the predicate, and all copies must
    // share one count.
    std::erase_if(tasks, [&finished](const DownloadTask& task) {
        return !isUnfinishedTaskStatus(task.status) && ++finished > kMaxFinishedTasks;
    });
    return tasks;
}

bool isActiveTaskStatus(const TaskStatus& status) {
    // Lists every enumerator without a default, so that compilers that warn about unhandled
    // enumerators point here when one is added. An unknown status counts as neither active nor
    // paused, which makes it finished for boundDownloadTasks.
    switch (status.kind()) {
        case TaskStatusKind::Queued:
        case TaskStatusKind::Downloading:
        case TaskStatusKind::VerifyingSha256:
        case TaskStatusKind::VerifyingSignature:
        case TaskStatusKind::Installing:
            return true;
        case TaskStatusKind::Completed:
        case TaskStatusKind::Failed:
        case TaskStatusKind::Paused:
        case TaskStatusKind::Other:
            return false;
    }
    return false;
}

bool isPausedTaskStatus(const TaskStatus& status) {
    return status == TaskStatusKind::Paused;
}

bool isUnfinishedTaskStatus(const TaskStatus& status) {
    return isActiveTaskStatus(status) || isPausedTaskStatus(status);
}

// Returns a copy of the whole state with one task changed; an id that matches no task gives an
// unchanged copy. Fields the patch leaves unset keep their values, and updatedAt is among them: it
// moves only if the caller supplies a new time.
HubRuntimeState patchTask(const HubRuntimeState& state, std::string_view taskId,
                          const TaskPatch& patch) {
    HubRuntimeState next = state;
    for (DownloadTask& task : next.downloadTasks) {
        if (task.id != taskId) {
            continue;
        }
        if (patch.status) {
            task.status = *patch.status;
        }
        if (patch.downloadedBytes) {
            task.downloadedBytes = *patch.downloadedBytes;
        }
        if (patch.progressPercent) {
            task.progressPercent = *patch.progressPercent;
        }
        if (patch.retryCount) {
            task.retryCount = *patch.retryCount;
        }
        task.security = mergeSecurity(task.security, patch.security);
        if (patch.errorMessage) {
            task.errorMessage = *patch.errorMessage;
        }
        if (patch.updatedAt) {
            task.updatedAt = *patch.updatedAt;
        }
        patch.completedAt.applyTo(task.completedAt);
        // Ids are unique; the first match is the task.
        break;
    }
    return next;
}

Json toJson(const DownloadTask& task) {
    Json object = Json::object();
    object["id"] = task.id;
    object["kind"] = stringJson(enumText(task.kind));
    object["toolId"] = task.toolId;
    object["version"] = task.version;
    object["platform"] = task.platform;
    object["packageUrl"] = task.packageUrl;
    // Byte counts go through numberJson so that whole values are stored as JSON integers.
    object["sizeBytes"] = numberJson(task.sizeBytes);
    object["sourceMode"] = task.sourceMode;
    object["status"] = stringJson(task.status.text());
    object["downloadedBytes"] = numberJson(task.downloadedBytes);
    object["progressPercent"] = task.progressPercent;
    object["retryCount"] = task.retryCount;
    object["maxRetries"] = task.maxRetries;
    object["security"] = toJson(task.security);
    if (task.errorMessage) {
        object["errorMessage"] = toJson(*task.errorMessage);
    }
    object["createdAt"] = task.createdAt;
    object["updatedAt"] = task.updatedAt;
    if (task.completedAt) {
        object["completedAt"] = *task.completedAt;
    }
    return object;
}

// Requires id and toolId, as other records and lookups refer to a task by them. Everything else
// has a default, so a partly damaged task still loads.
std::optional<DownloadTask> downloadTaskFromJson(const Json& value) {
    auto id = jsonString(value, "id");
    auto toolId = jsonString(value, "toolId");
    if (!id || !toolId) {
        return std::nullopt;
    }
    constexpr int kIntMax = std::numeric_limits<int>::max();
    constexpr int kIntMin = std::numeric_limits<int>::min();
    DownloadTask task;
    task.id = std::move(*id);
    // The kind is a closed set, so an unknown text turns into Install and its original wording is
    // not kept.
    task.kind = enumFromText<TaskKind>(stringOr(value, "kind")).value_or(TaskKind::Install);
    task.toolId = std::move(*toolId);
    task.version = stringOr(value, "version");
    task.platform = stringOr(value, "platform");
    task.packageUrl = stringOr(value, "packageUrl");
    task.sizeBytes = numberOr(value, "sizeBytes", 0);
    task.sourceMode = stringOr(value, "sourceMode");
    // A task without a status text reads as Failed, so it is not mistaken for one still in
    // progress.
    task.status = openEnumOr(value, "status", TaskStatusKind::Failed);
    task.downloadedBytes = numberOr(value, "downloadedBytes", 0);
    task.progressPercent = wholeNumberOr(value, "progressPercent", 0, 0, 100);
    // The retry counts accept any int; the limits serve only to keep the conversion from double
    // defined.
    task.retryCount = wholeNumberOr(value, "retryCount", 0, kIntMin, kIntMax);
    task.maxRetries = wholeNumberOr(value, "maxRetries", kTaskMaxRetries, kIntMin, kIntMax);
    task.security = securityChecksFromJson(jsonMember(value, "security"));
    if (const Json* message = jsonMember(value, "errorMessage")) {
        LocalizedText text = localizedTextFromJson(*message);
        // A message without any usable text is treated as no message, so the task does not report
        // an error that has nothing to show.
        if (!text.members.empty()) {
            task.errorMessage = std::move(text);
        }
    }
    task.createdAt = stringOr(value, "createdAt");
    task.updatedAt = stringOr(value, "updatedAt");
    task.completedAt = optionalString(value, "completedAt");
    return task;
}

// ---------------------------------------------------------------------------------------
// Launch sessions

Json toJson(const LaunchSession& session) {
    Json object = Json::object();
    object["id"] = session.id;
    object["toolId"] = session.toolId;
    object["entryCommand"] = session.entryCommand;
    object["launchArgs"] = session.launchArgs;
    object["status"] = session.status;
    object["createdAt"] = session.createdAt;
    if (session.lastHeartbeatAt) {
        object["lastHeartbeatAt"] = *session.lastHeartbeatAt;
    }
    return object;
}

// Needs both ids, like a download task. The status is plain text here, with no table of known
// values, so whatever string was stored is kept.
std::optional<LaunchSession> launchSessionFromJson(const Json& value) {
    auto id = jsonString(value, "id");
    auto toolId = jsonString(value, "toolId");
    if (!id || !toolId) {
        return std::nullopt;
    }
    LaunchSession session;
    session.id = std::move(*id);
    session.toolId = std::move(*toolId);
    session.entryCommand = stringOr(value, "entryCommand");
    if (const Json* args = jsonMember(value, "launchArgs"); args != nullptr && args->is_array()) {
        for (const Json& arg : *args) {
            // Arguments that are not strings are left out and the rest close up in order: ["-p",
            // 8080, "-v"] loads as ["-p", "-v"].
            if (arg.is_string()) {
                session.launchArgs.push_back(arg.get<std::string>());
            }
        }
    }
    // The default is for a missing or non-string status only; an empty text stays empty.
    session.status = stringOr(value, "status", kLaunchStatusLaunching);
    session.createdAt = stringOr(value, "createdAt");
    session.lastHeartbeatAt = optionalString(value, "lastHeartbeatAt");
    return session;
}

// ---------------------------------------------------------------------------------------
// Activity log entries

LogLevel logLevelFor(const LogStatus& status) {
    // Only Failed raises the level. Every other status, unknown ones included, is logged as Info.
    return status == LogStatusKind::Failed ? LogLevel::Error : LogLevel::Info;
}

Json toJson(const AuditLogEntry& entry) {
    Json object = Json::object();
    object["id"] = entry.id;
    object["category"] = stringJson(entry.category.text());
    object["level"] = stringJson(enumText(entry.level));
    object["message"] = toJson(entry.message);
    if (entry.metadata) {
        object["metadata"] = *entry.metadata;
    }
    object["status"] = stringJson(entry.status.text());
    if (entry.taskId) {
        object["taskId"] = *entry.taskId;
    }
    object["timestamp"] = entry.timestamp;
    if (entry.toolId) {
        object["toolId"] = *entry.toolId;
    }
    return object;
}

// Only the id is required. A missing category or status becomes Other with an empty text, and
// toJson then writes that empty text out as a member.
std::optional<AuditLogEntry> auditLogEntryFromJson(const Json& value) {
    auto id = jsonString(value, "id");
    if (!id) {
        return std::nullopt;
    }
    AuditLogEntry entry;
    entry.id = std::move(*id);
    entry.category = openEnumOr(value, "category", LogCategoryKind::Other);
    entry.status = openEnumOr(value, "status", LogStatusKind::Other);
    // The status must be read first, because it supplies the level when none is stored or the
    // stored one is unknown. An entry with status Failed and no level becomes Error; a valid
    // stored level takes precedence over the status.
    entry.level =
        enumFromText<LogLevel>(stringOr(value, "level")).value_or(logLevelFor(entry.status));
    if (const Json* message = jsonMember(value, "message")) {
        entry.message = localizedTextFromJson(*message);
    }
    entry.metadata = optionalObject(value, "metadata");
    entry.taskId = optionalString(value, "taskId");
    entry.timestamp = stringOr(value, "timestamp");
    entry.toolId = optionalString(value, "toolId");
    return entry;
}

// ---------------------------------------------------------------------------------------
// The runtime state

HubRuntimeState emptyRuntimeState() {
    return {};
}

// All four lists are written even when empty.
Json toJson(const HubRuntimeState& state) {
    Json object = Json::object();
    object["auditLogs"] = writeList(state.auditLogs);
    object["downloadTasks"] = writeList(state.downloadTasks);
    object["launchSessions"] = writeList(state.launchSessions);
    object["lifecycleStates"] = writeList(state.lifecycleStates);
    return object;
}

// Each list is read independently, so a missing or damaged one comes back empty without affecting
// the other three. Links between records are not checked: a task may name a tool that has no
// lifecycle state.
HubRuntimeState runtimeStateFromJson(const Json& value) {
    HubRuntimeState state;
    state.auditLogs = readList<AuditLogEntry>(value, "auditLogs", auditLogEntryFromJson);
    state.downloadTasks = readList<DownloadTask>(value, "downloadTasks", downloadTaskFromJson);
    state.launchSessions = readList<LaunchSession>(value, "launchSessions", launchSessionFromJson);
    state.lifecycleStates =
        readList<ToolLifecycleState>(value, "lifecycleStates", lifecycleStateFromJson);
    return state;
}

}  // namespace kl
