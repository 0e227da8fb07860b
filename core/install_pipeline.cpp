/*
 * Carries one tool package from a queued task to an installed version: download, SHA-256
 * comparison, signature check, placement in the tool folder. The state functions take a
 * HubRuntimeState and return the next one, or the same one when the task is not in a fitting
 * status. Run drives them on the loop thread, hands the signature check and the placement to a
 * worker, and returns to the loop after both. downloadPackage does the transfer and shares a
 * DownloadSink with the network worker. The order of the steps matters: nothing is placed before
 * digest and signature have passed.
 */
#include "core/install_pipeline.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <vector>

#include "base/encoding.h"
#include "base/time.h"
#include "core/activity_log.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/http.h"
#include "platform/loop.h"
#include "platform/random.h"
#include "platform/tool_folders.h"
#include "platform/worker.h"

namespace kl {

namespace {

// decodePublicKeyPem cuts both markers out wherever they stand and reads what remains as Base64.
constexpr std::string_view kPemBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kPemEnd = "-----END PUBLIC KEY-----";

bool isSuccessStatus(int status) {
    return status >= 200 && status <= 299;
}

std::string nameIn(const ToolManifest& manifest, std::string_view locale) {
    return toolDisplayName(manifest, locale);
}

// "{name}{suffix}" in both languages, the name in each text's own language.
struct NamedTexts {
    std::string zh;
    std::string en;
};
// The suffixes bring their own leading space, because name and suffix are joined with nothing
// between them.
NamedTexts named(const ToolManifest& manifest, std::string_view zhSuffix,
                 std::string_view enSuffix) {
    return {nameIn(manifest, kLocaleZhCN) + std::string(zhSuffix),
            nameIn(manifest, kLocaleEnUS) + std::string(enSuffix)};
}

// The task, when it exists and has not ended.
const DownloadTask* runningTask(const HubRuntimeState& state, std::string_view taskId) {
    // The first task with the id decides. The pointer leads into `state` itself, so it is good for
    // as long as that state is neither changed nor destroyed.
    for (const DownloadTask& task : state.downloadTasks) {
        if (task.id == taskId) {
            return isActiveTaskStatus(task.status) ? &task : nullptr;
        }
    }
    return nullptr;
}

// Works on a copy, so the metadata of the error stays as it was. Metadata that is absent or not an
// object is replaced by a new object: {"error": "HTTP 503"} with retryCount 1 gives both members,
// no metadata gives retryCount alone.
Json withMember(const std::optional<Json>& metadata, std::string_view key, Json value) {
    Json object = metadata && metadata->is_object() ? *metadata : Json::object();
    object[std::string(key)] = std::move(value);
    return object;
}

// One pipeline step: the task patch (updatedAt set to now), one log entry, and the lifecycle
// state upserted with `lifecycle`.
HubRuntimeState applyStep(const HubRuntimeState& state, const ToolManifest& manifest,
                          std::string_view taskId, TaskPatch patch, const AuditLogEntry& entry,
                          const LifecyclePatch& lifecycle, const std::string& now) {
    // The patch came by value so that the time can be set here. Task, log and lifecycle are
    // changed together in one copy, so a reader of the state does not see one of them a step ahead
    // of the others.
    patch.updatedAt = now;
    HubRuntimeState next = patchTask(state, taskId, patch);
    next.auditLogs = mergeLogEntries(next.auditLogs, {entry});
    next.lifecycleStates = upsertLifecycleState(next.lifecycleStates, manifest, lifecycle);
    return next;
}

// The tool stays Downloading while its package is queued, paused, checked and placed; the finer
// stage is in the status of the task. The default argument names no check result.
LifecyclePatch downloading(SecurityPatch security = {}) {
    LifecyclePatch patch;
    patch.status = ToolStatus(ToolStatusKind::Downloading);
    patch.security = security;
    return patch;
}

// Whatever is not RsaPssSha256 becomes Ed25519, so a further algorithm would need a case of its
// own here.
crypto::SignatureScheme schemeOf(SignatureAlgorithm algorithm) {
    return algorithm == SignatureAlgorithm::RsaPssSha256 ? crypto::SignatureScheme::RsaPssSha256
                                                         : crypto::SignatureScheme::Ed25519;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Errors

HubError packageRequestError(std::string detail) {
    // Of the errors built here this is the one marked retryable: Run::failed starts another
    // attempt for it while retries are left. `detail` goes into the metadata for the log, not into
    // the localized message.
    HubError error;
    error.code = HubErrorCode::DownloadFailed;
    error.localizedMessage =
        LocalizedText::of("真实包下载失败，Hub 将按重试策略重新尝试。",
                          "Real package download failed; the Hub will retry according to its "
                          "retry policy.");
    error.metadata = Json{{"error", std::move(detail)}};
    error.retryable = true;
    return error;
}

HubError sha256MismatchError(std::string actual, std::string expected) {
    // Not retryable, so a mismatch ends the task at once. failDownloadTask copies the failed
    // sha256 check into the task and the lifecycle state; the signature check is not mentioned
    // because it was not reached.
    HubError error;
    error.code = HubErrorCode::Sha256Mismatch;
    error.localizedMessage = LocalizedText::of(
        "安装包检查未通过，已停止安装。", "The package check failed, so installation stopped.");
    error.metadata =
        Json{{"actualSha256", std::move(actual)}, {"expectedSha256", std::move(expected)}};
    error.retryable = false;
    error.security.sha256 = CheckState::Failed;
    return error;
}

HubError signatureUnsupportedError() {
    // Used by Run::downloaded when the digest comes back empty, which is how downloadPackage says
    // that no SHA-256 hasher was available. No check is marked as failed, since none was made.
    HubError error;
    error.code = HubErrorCode::SignatureUnsupported;
    error.localizedMessage =
        LocalizedText::of("当前运行环境暂不支持安装包安全检查。",
                          "This runtime does not support the package safety check yet.");
    error.retryable = false;
    return error;
}

HubError placementError(std::string detail) {
    // Shares the code DownloadFailed, so failDownloadTask logs it under Download and not under
    // Security. Unlike packageRequestError it is not retried: by then the package has arrived and
    // passed both checks.
    HubError error;
    error.code = HubErrorCode::DownloadFailed;
    error.localizedMessage =
        LocalizedText::of("安装包无法放置到工具目录，已停止安装。",
                          "The package could not be placed in the tool folder, so installation "
                          "stopped.");
    error.metadata = Json{{"error", std::move(detail)}};
    error.retryable = false;
    return error;
}

// ---------------------------------------------------------------------------------------
// Tasks and steps

bool hasActiveTask(const HubRuntimeState& state, std::string_view toolId) {
    // Asks isUnfinishedTaskStatus, whereas runningTask asks isActiveTaskStatus. They are separate
    // tests: this one keeps a second task from being queued, the other decides whether a step may
    // still be applied.
    for (const DownloadTask& task : state.downloadTasks) {
        if (task.toolId == toolId && isUnfinishedTaskStatus(task.status)) {
            return true;
        }
    }
    return false;
}

std::string newTaskId(TaskKind kind, std::string_view toolId, const Clock& clock, Random& random) {
    return makeId("task-" + std::string(enumText(kind)) + "-remote", toolId, clock, random);
}

HubRuntimeState createDownloadTask(const HubRuntimeState& state, const ToolManifest& manifest,
                                   TaskKind kind, std::string_view taskId, const Clock& clock,
                                   Random& random) {
    // A tool has at most one unfinished task. A second request gets the state back unchanged and
    // no task with `taskId` comes into being; the later steps then find no such task and change
    // nothing either.
    if (hasActiveTask(state, manifest.id)) {
        return state;
    }
    const ToolPackage& package = windowsPackage(manifest);
    std::string now = isoTimestamp(clock.nowMs());
    DownloadTask task;
    task.id = std::string(taskId);
    task.kind = kind;
    task.maxRetries = kTaskMaxRetries;
    task.toolId = manifest.id;
    task.version = manifest.version;
    task.platform = package.platform;
    task.packageUrl = package.downloadUrl;
    task.retryCount = 0;
    task.sizeBytes = package.sizeBytes;
    task.sourceMode = std::string(kRemoteSourceMode);
    task.downloadedBytes = 0;
    task.progressPercent = 0;
    task.status = TaskStatus(TaskStatusKind::Queued);
    task.createdAt = now;
    task.updatedAt = now;

    HubRuntimeState next = state;
    // New tasks go to the front, and the bound is applied after the insertion so that the new task
    // counts towards it.
    next.downloadTasks.insert(next.downloadTasks.begin(), std::move(task));
    next.downloadTasks = boundDownloadTasks(std::move(next.downloadTasks));
    NamedTexts text = kind == TaskKind::Install
                          ? named(manifest, " 已加入安装队列", " was added to the install queue")
                          : named(manifest, " 已加入更新队列", " was added to the update queue");
    Json metadata{{"sourceMode", kRemoteSourceMode}, {"version", manifest.version}};
    next.auditLogs = mergeLogEntries(
        next.auditLogs,
        {toolLogEntry(LogCategory(kind == TaskKind::Install ? LogCategoryKind::Install
                                                            : LogCategoryKind::Update),
                      text.zh, text.en, manifest, LogStatus(LogStatusKind::Started), clock, random,
                      std::string(taskId), metadata)});
    // Both checks go back to Pending, so the verdict on an earlier package is not taken for a
    // verdict on this one. installedVersion is left out of the patch; completeDownloadTask sets it
    // once the files are in place.
    LifecyclePatch lifecycle;
    lifecycle.latestVersion = manifest.version;
    lifecycle.status = ToolStatus(ToolStatusKind::Downloading);
    lifecycle.security = SecurityPatch{CheckState::Pending, CheckState::Pending};
    next.lifecycleStates = upsertLifecycleState(next.lifecycleStates, manifest, lifecycle);
    return next;
}

int downloadProgressPercent(double bytesSoFar, double declaredSize) {
    // A negated comparison, so that NaN is treated as no size, just as zero and negative numbers
    // are.
    if (!(declaredSize > 0)) {
        return 0;
    }
    // Adding 0.5 before floor rounds halves up: 5 of 1000 bytes is 0.5 percent and gives 1, while
    // 4 of 1000 gives 0.
    double percent = std::floor(bytesSoFar * 100.0 / declaredSize + 0.5);
    if (!(percent > 0)) {
        return 0;
    }
    // Stops at 99 while bytes are arriving: 995 of 1000 rounds to 100 but shows as 99, and
    // markPackageReceived sets the 100. Comparing before the cast also keeps a quotient too large
    // for an int away from it.
    return percent >= 99 ? 99 : static_cast<int>(percent);
}

HubRuntimeState beginDownloadAttempt(const HubRuntimeState& state, const ToolManifest& manifest,
                                     std::string_view taskId, int attempt, const Clock& clock,
                                     Random& random) {
    if (runningTask(state, taskId) == nullptr) {
        return state;
    }
    // `attempt` counts from 0, so a first try writes retryCount 0. Count and percentage start at
    // zero even when kept bytes are going to be continued; the first progress report then jumps to
    // the kept bytes plus what has arrived.
    TaskPatch patch;
    patch.downloadedBytes = 0;
    patch.progressPercent = 0;
    patch.retryCount = attempt;
    patch.status = TaskStatus(TaskStatusKind::Downloading);
    NamedTexts text = named(manifest, " 正在下载安装包", " is downloading");
    AuditLogEntry entry =
        toolLogEntry(LogCategory(LogCategoryKind::Download), text.zh, text.en, manifest,
                     LogStatus(LogStatusKind::Started), clock, random, std::string(taskId),
                     Json{{"retryCount", attempt}, {"sourceMode", kRemoteSourceMode}});
    return applyStep(state, manifest, taskId, patch, entry, downloading(),
                     isoTimestamp(clock.nowMs()));
}

HubRuntimeState recordDownloadProgress(const HubRuntimeState& state, const ToolManifest& manifest,
                                       std::string_view taskId, double bytes, const Clock& clock) {
    if (runningTask(state, taskId) == nullptr) {
        return state;
    }
    // Changes the task alone, with no log entry and no lifecycle update, because it runs many
    // times in one download. It also sets the status to Downloading, so it must not be applied
    // after a later stage has begun; Run drops a waiting count for that reason.
    TaskPatch patch;
    patch.downloadedBytes = bytes;
    patch.progressPercent = downloadProgressPercent(bytes, windowsPackage(manifest).sizeBytes);
    patch.status = TaskStatus(TaskStatusKind::Downloading);
    patch.updatedAt = isoTimestamp(clock.nowMs());
    return patchTask(state, taskId, patch);
}

HubRuntimeState markPackageReceived(const HubRuntimeState& state, const ToolManifest& manifest,
                                    std::string_view taskId, const Clock& clock, Random& random) {
    if (runningTask(state, taskId) == nullptr) {
        return state;
    }
    // Shows the declared size as reached and sets the 100 percent that downloadProgressPercent
    // holds back. The lifecycle patch names no check result, since the digest has not been
    // compared yet.
    TaskPatch patch;
    patch.downloadedBytes = windowsPackage(manifest).sizeBytes;
    patch.progressPercent = 100;
    patch.status = TaskStatus(TaskStatusKind::VerifyingSha256);
    NamedTexts text = named(manifest, " 正在检查安装包", " is checking the package");
    AuditLogEntry entry =
        toolLogEntry(LogCategory(LogCategoryKind::Security), text.zh, text.en, manifest,
                     LogStatus(LogStatusKind::Started), clock, random, std::string(taskId));
    return applyStep(state, manifest, taskId, patch, entry, downloading(),
                     isoTimestamp(clock.nowMs()));
}

HubRuntimeState markDigestMatched(const HubRuntimeState& state, const ToolManifest& manifest,
                                  std::string_view taskId, const std::string& sha256,
                                  const Clock& clock, Random& random) {
    if (runningTask(state, taskId) == nullptr) {
        return state;
    }
    // Reports one half of the security state: the patch has sha256 Passed and leaves the signature
    // unset. markSignatureVerified sends the opposite half, so neither step speaks for the other's
    // check.
    TaskPatch patch;
    patch.security.sha256 = CheckState::Passed;
    patch.status = TaskStatus(TaskStatusKind::VerifyingSignature);
    NamedTexts text = named(manifest, " 安装包检查通过", " package check passed");
    AuditLogEntry entry = toolLogEntry(LogCategory(LogCategoryKind::Security), text.zh, text.en,
                                       manifest, LogStatus(LogStatusKind::Succeeded), clock, random,
                                       std::string(taskId), Json{{"sha256", sha256}});
    return applyStep(state, manifest, taskId, patch, entry,
                     downloading(SecurityPatch{CheckState::Passed, std::nullopt}),
                     isoTimestamp(clock.nowMs()));
}

HubRuntimeState markSignatureVerified(const HubRuntimeState& state, const ToolManifest& manifest,
                                      std::string_view taskId, const Json& metadata,
                                      const Clock& clock, Random& random) {
    if (runningTask(state, taskId) == nullptr) {
        return state;
    }
    // `metadata` is what checkPackageSignature returned with a valid signature, the algorithm and
    // the policy, and becomes the metadata of the log entry. Installing covers the placement that
    // Run starts next.
    TaskPatch patch;
    patch.security.signature = CheckState::Passed;
    patch.status = TaskStatus(TaskStatusKind::Installing);
    NamedTexts text = named(manifest, " 安全检查通过", " security check passed");
    AuditLogEntry entry = toolLogEntry(LogCategory(LogCategoryKind::Security), text.zh, text.en,
                                       manifest, LogStatus(LogStatusKind::Succeeded), clock, random,
                                       std::string(taskId), metadata);
    return applyStep(state, manifest, taskId, patch, entry,
                     downloading(SecurityPatch{std::nullopt, CheckState::Passed}),
                     isoTimestamp(clock.nowMs()));
}

HubRuntimeState completeDownloadTask(const HubRuntimeState& state, const ToolManifest& manifest,
                                     TaskKind kind, std::string_view taskId, const Clock& clock,
                                     Random& random) {
    if (runningTask(state, taskId) == nullptr) {
        return state;
    }
    // Read once, so that completedAt and updatedAt of the task carry the same time.
    std::string now = isoTimestamp(clock.nowMs());
    TaskPatch patch;
    patch.completedAt = now;
    patch.downloadedBytes = windowsPackage(manifest).sizeBytes;
    patch.progressPercent = 100;
    patch.status = TaskStatus(TaskStatusKind::Completed);
    NamedTexts text = kind == TaskKind::Install ? named(manifest, " 安装完成", " install completed")
                                                : named(manifest, " 更新完成", " update completed");
    AuditLogEntry entry = toolLogEntry(
        LogCategory(kind == TaskKind::Install ? LogCategoryKind::Install : LogCategoryKind::Update),
        text.zh, text.en, manifest, LogStatus(LogStatusKind::Succeeded), clock, random,
        std::string(taskId),
        Json{{"sourceMode", kRemoteSourceMode}, {"version", manifest.version}});
    // This is the one step that sets installedVersion, so an update that fails earlier does not
    // claim the new version. Both checks are written as Passed because Run comes here after both
    // have succeeded and the files are placed.
    LifecyclePatch lifecycle;
    lifecycle.installedVersion = manifest.version;
    lifecycle.latestVersion = manifest.version;
    lifecycle.status = ToolStatus(ToolStatusKind::Installed);
    lifecycle.security = SecurityPatch{CheckState::Passed, CheckState::Passed};
    return applyStep(state, manifest, taskId, patch, entry, lifecycle, now);
}

HubRuntimeState retryDownloadTask(const HubRuntimeState& state, const ToolManifest& manifest,
                                  std::string_view taskId, int attempt, const HubError& error,
                                  const Clock& clock, Random& random) {
    if (runningTask(state, taskId) == nullptr) {
        return state;
    }
    // `attempt` is the one that just failed, counted from 0: after attempt 0 the task shows
    // retryCount 1 and the log speaks of retry 1. Run then passes the same number to
    // beginDownloadAttempt.
    int retry = attempt + 1;
    TaskPatch patch;
    patch.downloadedBytes = 0;
    patch.errorMessage = error.localizedMessage;
    patch.progressPercent = 0;
    patch.retryCount = retry;
    patch.status = TaskStatus(TaskStatusKind::Queued);
    std::string n = std::to_string(retry);
    NamedTexts text = named(manifest, " 下载失败，准备第 " + n + " 次重试",
                            " download failed; preparing retry " + n);
    AuditLogEntry entry =
        toolLogEntry(LogCategory(LogCategoryKind::Download), text.zh, text.en, manifest,
                     LogStatus(LogStatusKind::Started), clock, random, std::string(taskId),
                     withMember(error.metadata, "retryCount", retry));
    return applyStep(state, manifest, taskId, patch, entry, downloading(),
                     isoTimestamp(clock.nowMs()));
}

HubRuntimeState failDownloadTask(const HubRuntimeState& state, const ToolManifest& manifest,
                                 std::string_view taskId, const HubError& error, const Clock& clock,
                                 Random& random) {
    if (runningTask(state, taskId) == nullptr) {
        return state;
    }
    // error.security decides which check is shown as failed: a digest mismatch sets sha256, a
    // refused signature sets signature, and a request or placement error sets neither.
    TaskPatch patch;
    patch.errorMessage = error.localizedMessage;
    patch.security = error.security;
    patch.status = TaskStatus(TaskStatusKind::Failed);
    std::string zh = localize(error.localizedMessage, kLocaleZhCN);
    std::string en = localize(error.localizedMessage, kLocaleEnUS);
    // DownloadFailed covers both the transfer and the placement. Other codes, such as
    // Sha256Mismatch, are filed under Security.
    LogCategory category(error.code == HubErrorCode::DownloadFailed ? LogCategoryKind::Download
                                                                    : LogCategoryKind::Security);
    AuditLogEntry entry = toolLogEntry(
        category, std::move(zh), std::move(en), manifest, LogStatus(LogStatusKind::Failed), clock,
        random, std::string(taskId), withMember(error.metadata, "errorCode", enumText(error.code)));
    LifecyclePatch lifecycle;
    lifecycle.status = ToolStatus(ToolStatusKind::Failed);
    lifecycle.security = error.security;
    return applyStep(state, manifest, taskId, patch, entry, lifecycle, isoTimestamp(clock.nowMs()));
}

HubRuntimeState pauseDownloadTask(const HubRuntimeState& state, const ToolManifest& manifest,
                                  std::string_view taskId, const Clock& clock, Random& random) {
    const DownloadTask* task = runningTask(state, taskId);
    // A pause is possible until the whole package has arrived. From VerifyingSha256 on the state
    // comes back unchanged, in step with Run::pause, which refuses once m_received is set.
    if (task == nullptr ||
        (task->status != TaskStatusKind::Queued && task->status != TaskStatusKind::Downloading)) {
        return state;
    }
    TaskPatch patch;
    patch.status = TaskStatus(TaskStatusKind::Paused);
    NamedTexts text = named(manifest, " 下载已暂停", " download paused");
    // `task` still points into the old state, so the entry logs the count recorded before the
    // pause. Run::pause records a waiting count first to keep this number current.
    AuditLogEntry entry = toolLogEntry(
        LogCategory(LogCategoryKind::Download), text.zh, text.en, manifest,
        LogStatus(LogStatusKind::Succeeded), clock, random, std::string(taskId),
        Json{{"downloadedBytes", task->downloadedBytes}, {"sourceMode", kRemoteSourceMode}});
    return applyStep(state, manifest, taskId, patch, entry, downloading(),
                     isoTimestamp(clock.nowMs()));
}

HubRuntimeState resumeDownloadTask(const HubRuntimeState& state, const ToolManifest& manifest,
                                   std::string_view taskId, const Clock& clock, Random& random) {
    // Looks the task up directly instead of through runningTask, because here the task has to be
    // paused. An unknown id or another status leaves the state as it is.
    auto found = std::find_if(state.downloadTasks.begin(), state.downloadTasks.end(),
                              [taskId](const DownloadTask& task) { return task.id == taskId; });
    if (found == state.downloadTasks.end() || !isPausedTaskStatus(found->status)) {
        return state;
    }
    // retryCount goes back to 0, so a resumed download has its full number of retries again; a new
    // Run counts its attempts from 0 too. The status is Queued until beginDownloadAttempt sets
    // Downloading.
    TaskPatch patch;
    patch.status = TaskStatus(TaskStatusKind::Queued);
    patch.retryCount = 0;
    NamedTexts text = named(manifest, " 下载已继续", " download resumed");
    AuditLogEntry entry = toolLogEntry(
        LogCategory(LogCategoryKind::Download), text.zh, text.en, manifest,
        LogStatus(LogStatusKind::Started), clock, random, std::string(taskId),
        Json{{"downloadedBytes", found->downloadedBytes}, {"sourceMode", kRemoteSourceMode}});
    return applyStep(state, manifest, taskId, patch, entry, downloading(),
                     isoTimestamp(clock.nowMs()));
}

// ---------------------------------------------------------------------------------------
// Digest and signature

std::string sha256Hex(std::string_view bytes) {
    return crypto::sha256Hex(bytes);
}

std::string normalizedSha256(std::string_view expected) {
    // Makes a published digest comparable with the computed one: " AB12 " becomes "ab12". Length
    // and characters are not checked, so a text that is no digest simply fails to match. The
    // digest stored with a partial download goes through here as well, so a change of case alone
    // does not discard kept bytes.
    std::string text(trimWhiteSpace(expected));
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

Result<std::string, std::string> decodeSignatureText(std::string_view text) {
    std::string_view rest = trimWhiteSpace(text);
    if (rest.starts_with("base64:")) {
        rest.remove_prefix(7);
    }
    // Hexadecimal is tried first because its digits are Base64 characters too: "deadbeef" is four
    // bytes as hexadecimal but would decode to six as Base64. The test also covers the dereference
    // of hexDecode's result.
    if (isEvenHex(rest)) {
        return *hexDecode(rest);
    }
    std::optional<std::string> bytes = forgivingBase64Decode(rest);
    if (!bytes) {
        return fail(std::string("the signature is neither hexadecimal nor Base64"));
    }
    return std::move(*bytes);
}

Result<std::string, std::string> decodePublicKeyPem(std::string_view pem) {
    std::string text(pem);
    for (std::string_view marker : {kPemBegin, kPemEnd}) {
        // After an erase the search goes on from the same position, since the text behind the
        // marker has moved up to it.
        for (std::size_t at = text.find(marker); at != std::string::npos;
             at = text.find(marker, at)) {
            text.erase(at, marker.size());
        }
    }
    // White space is dropped before decoding, so line length and line endings of the PEM text do
    // not matter: the lines AAAA and BBBB become AAAABBBB. Text without the two markers is read
    // the same way.
    std::string compact;
    compact.reserve(text.size());
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') {
            compact.push_back(c);
        }
    }
    std::optional<std::string> der = forgivingBase64Decode(compact);
    if (!der) {
        return fail(std::string("the public key is not PEM text"));
    }
    return std::move(*der);
}

Result<bool, std::string> verifySignature(const SignatureVerification& request) {
    // A key or signature text that cannot be decoded is a failure, not `false`. Callers must keep
    // the two apart: `false` is a verdict on the package, a failure means that no verdict was
    // reached.
    Result<std::string, std::string> key = decodePublicKeyPem(request.publicKeyPem);
    if (!key) {
        return fail(std::move(key).error());
    }
    Result<std::string, std::string> signature = decodeSignatureText(request.signature);
    if (!signature) {
        return fail(std::move(signature).error());
    }
    crypto::SignatureScheme scheme = schemeOf(request.algorithm);
    // The package is either bytes in memory or a path. Run passes the path, so the package is not
    // handed over as one block in memory.
    if (const auto* bytes = std::get_if<std::string_view>(&request.package)) {
        return crypto::verify(scheme, *key, *signature, *bytes);
    }
    return crypto::verifyFile(scheme, *key, *signature,
                              std::get<std::filesystem::path>(request.package));
}

Result<SignatureCheckResult, std::string> checkPackageSignature(
    const ToolPackage& package, const PackageContent& content,
    std::string_view trustedPublicKeyPem) {
    // There are three kinds of result: ok, not ok with a code and a message for the user, and a
    // failure when verifySignature could reach no verdict. The algorithm goes into the metadata of
    // the first two, so the log names it either way.
    Json algorithm{{"signatureAlgorithm", enumText(package.signatureAlgorithm)}};
    std::string_view signature = trimWhiteSpace(package.signature);
    // A missing signature, like a missing trusted key below, counts as SignatureInvalid and not as
    // a check to be skipped. That is what stops an unsigned package from being installed.
    if (signature.empty()) {
        return SignatureCheckResult{
            false, HubErrorCode::SignatureInvalid,
            LocalizedText::of("安装包安全信息不完整，已停止安装。",
                              "The package safety information is incomplete, so installation "
                              "stopped."),
            algorithm};
    }
    std::string_view key = trimWhiteSpace(trustedPublicKeyPem);
    if (key.empty()) {
        return SignatureCheckResult{
            false, HubErrorCode::SignatureInvalid,
            LocalizedText::of("安装包安全检查暂不可用，已停止安装。",
                              "The package safety check is unavailable, so installation stopped."),
            algorithm};
    }
    Result<bool, std::string> valid = verifySignature(SignatureVerification{
        package.signatureAlgorithm, content, std::string(key), std::string(signature)});
    if (!valid) {
        return fail(std::move(valid).error());
    }
    if (!*valid) {
        return SignatureCheckResult{
            false, HubErrorCode::SignatureInvalid,
            LocalizedText::of("安装包安全检查未通过，已停止安装。",
                              "The package safety check failed, so installation stopped."),
            algorithm};
    }
    // The policy is added for a valid signature alone; the refusals above carry just the
    // algorithm.
    Json metadata = algorithm;
    metadata["signaturePolicy"] = kStrictSignaturePolicy;
    return SignatureCheckResult{true, std::nullopt, std::nullopt, std::move(metadata)};
}

HubError signatureCheckError(const SignatureCheckResult& result) {
    // Meant for a result that is not ok. The fallbacks cover a result without code or message, so
    // that it still ends as SignatureInvalid and is not retried.
    HubError error;
    error.code = result.code.value_or(HubErrorCode::SignatureInvalid);
    error.localizedMessage = result.message.value_or(LocalizedText{});
    error.metadata = result.metadata;
    error.retryable = false;
    error.security.signature = CheckState::Failed;
    return error;
}

InstallReceipt makeInstallReceipt(const ToolManifest& manifest, const std::string& packageSha256,
                                  std::uint64_t packageBytes, std::string_view trustedPublicKeyPem,
                                  std::string verifiedAt) {
    // To be called after the package passed both checks, with the same key that verified it. The
    // digest and the byte count are those of the received package, not the values the manifest
    // declares.
    const ToolPackage& package = windowsPackage(manifest);
    InstallReceipt receipt;
    receipt.toolId = manifest.id;
    receipt.version = manifest.version;
    receipt.packageSha256 = packageSha256;
    receipt.packageBytes = packageBytes;
    receipt.signatureAlgorithm = package.signatureAlgorithm;
    // The key has just verified the package, so it reads.
    receipt.signerKeySha256 = publicKeyFingerprint(trimWhiteSpace(trustedPublicKeyPem)).valueOr("");
    receipt.entryCommand = std::string(trimWhiteSpace(package.entryCommand));
    receipt.launchArgs = package.launchArgs;
    receipt.verifiedAt = std::move(verifiedAt);
    return receipt;
}

// ---------------------------------------------------------------------------------------
// The download

std::uint64_t packageByteCap(double sizeBytes) {
    // Zero, negative and NaN all give 0, and with a cap of 0 the first byte received is refused. A
    // package without a usable declared size therefore cannot be downloaded.
    if (!(sizeBytes > 0)) {
        return 0;
    }
    // 2^64 as a double: every declared size below it has a whole number of bytes that fits.
    constexpr double kLimit = 18446744073709551616.0;
    // Converting a double of 2^64 or more to a 64-bit integer is undefined, so such sizes,
    // infinity included, are turned into the largest value before the cast.
    if (sizeBytes >= kLimit) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    // Rounds down, so a declared size of 1536.7 allows 1536 bytes.
    return static_cast<std::uint64_t>(std::floor(sizeBytes));
}

std::string packageTooLargeText(std::uint64_t cap) {
    return "the package is larger than its declared size of " + std::to_string(cap) + " bytes";
}

namespace {

// What a transfer writes into, shared by the network worker (which writes and hashes) and the
// loop thread (which reads the totals, and stops it); the loop thread reads the hash only after
// the transfer ended.
struct DownloadSink {
    // Shared with DownloadedPackage at the end, so the file object outlives the sink while the
    // package is being checked and placed.
    std::shared_ptr<DownloadFile> file;
    std::unique_ptr<crypto::Sha256> hasher = std::make_unique<crypto::Sha256>();
    // Set by the loop thread before the request starts.
    std::filesystem::path dataFolder;
    // Empty when the bytes are not to be kept for a later attempt; then no description is written
    // and nothing is removed.
    std::string keepAs;
    // The package as wanted now, with empty validators; acceptHead fills those in on a copy.
    PartialDownloadInfo info;
    std::uint64_t kept = 0;  // the bytes the file held when the attempt started
    // The most bytes the whole package may have, kept part included.
    std::uint64_t cap = 0;
    // Network worker only.
    bool headSeen = false;
    // Both threads.
    std::atomic<std::uint64_t> written{0};
    // Counts this transfer alone, whereas `written` starts at the kept bytes.
    std::atomic<std::uint64_t> fetched{0};
    // Set once a chunk of a success answer has passed the head checks. Until then onProgress stays
    // silent, so the body of an error page is not shown as progress.
    std::atomic<bool> accepted{false};
    // The kept bytes must not be continued again (the server answered a range wrongly, or
    // the body is refused).
    std::atomic<bool> discard{false};
    // Tells onDone that the failure was a wrong range, which is worth a retry, and not an error of
    // the file or the size.
    std::atomic<bool> badRange{false};
    // Held while a chunk is written, so that once stop() returns nothing more is.
    std::mutex mutex;
    // Guarded by the mutex, unlike the atomics above.
    bool stopped = false;
};

// The kept part hashed from the file, so the digest covers the whole package.
Status<std::string> hashKeptPart(DownloadSink& sink) {
    // Opens the file a second time for reading, from its start, and feeds the kept bytes to the
    // hasher before any new chunk. The order matters, as a digest depends on the sequence of its
    // bytes.
    std::ifstream in(sink.file->path(), std::ios::binary);
    std::vector<char> buffer(1 << 20);
    std::uint64_t left = sink.kept;
    while (left > 0 && in) {
        // Reads 1 MiB at a time and no more than is left: 2.5 MiB kept means reads of 1, 1 and 0.5
        // MiB. A read that brings nothing ends the loop, so a file shorter than expected cannot
        // make it spin.
        in.read(buffer.data(),
                static_cast<std::streamsize>(std::min<std::uint64_t>(left, buffer.size())));
        auto got = static_cast<std::uint64_t>(in.gcount());
        if (got == 0) {
            break;
        }
        sink.hasher->update(std::string_view(buffer.data(), got));
        left -= got;
    }
    // Fewer bytes than recorded would give a digest of something other than the file, so the
    // answer is refused here instead of failing later as a mismatch.
    if (left != 0) {
        return fail(std::string("the kept part of the download could not be read"));
    }
    return Ok{};
}

// The first byte a 206 answer's Content-Range says it starts at.
std::optional<std::uint64_t> rangeStart(const HttpResponseHead& head) {
    std::optional<std::string> range = head.header("Content-Range");
    if (!range) {
        return std::nullopt;
    }
    std::string_view text = *range;
    constexpr std::string_view kUnit = "bytes ";
    if (!text.starts_with(kUnit)) {
        return std::nullopt;
    }
    text.remove_prefix(kUnit.size());
    std::uint64_t value = 0;
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(text[digits] - '0');
        ++digits;
    }
    // The digits must be followed by a dash, so a bare number or a text cut off after it does not
    // count as a start.
    if (digits == 0 || digits >= text.size() || text[digits] != '-') {
        return std::nullopt;
    }
    return value;
}

// The head of an accepted answer: decides whether the kept bytes are continued, records the
// validator beside the file, and hashes the kept part.
Status<std::string> acceptHead(DownloadSink& sink, const HttpResponseHead& head) {
    if (head.status == 206 && sink.kept > 0) {
        // An absent start compares unequal as well. Appending a range that begins elsewhere would
        // leave a gap or an overlap, so the kept bytes are given up: `discard` has them removed in
        // onDone and `badRange` makes the failure retryable.
        if (rangeStart(head) != sink.kept) {
            sink.discard.store(true);
            sink.badRange.store(true);
            return fail(std::string("the server answered another range than asked for"));
        }
        return hashKeptPart(sink);
    }
    // The whole file from its start: anything kept is of no use.
    if (sink.kept > 0) {
        // A full answer to a range request means that the server did not continue the kept bytes,
        // for instance because If-Range no longer matched. File, `kept` and `written` all start
        // again, or the cap would count bytes that are gone. The hasher is still fresh, as the
        // kept part is hashed in the 206 branch alone.
        if (Status<std::string> restarted = sink.file->restart(); !restarted) {
            return restarted;
        }
        sink.kept = 0;
        sink.written.store(0);
    }
    if (!sink.keepAs.empty()) {
        // Written before the body, so that a transfer broken off midway leaves bytes that a later
        // attempt can continue with these validators.
        PartialDownloadInfo info = sink.info;
        info.etag = head.header("ETag").value_or("");
        info.lastModified = head.header("Last-Modified").value_or("");
        // Without its description the file is never continued: no harm beyond a full
        // download next time.
        (void)writePartialDownloadInfo(sink.dataFolder, sink.keepAs, info);
    }
    return Ok{};
}

// Lets the loop thread stop or slow a transfer that the network worker is feeding. The id arrives
// through started() once the request exists; until then stop() sets the flag and a new limit has
// no effect.
class TransferControl final : public DownloadControl {
public:
    TransferControl(HttpClient& http, std::shared_ptr<DownloadSink> sink)
        : m_http(http), m_sink(std::move(sink)) {}

    void started(HttpRequestId id) { m_id = id; }

    void stop() override {
        {
            // Taking the lock waits for a chunk that is being written; later chunks see `stopped`
            // and are refused. The lock is released before cancel(), so a chunk handler waiting
            // for it can finish.
            std::lock_guard lock(m_sink->mutex);
            m_sink->stopped = true;
        }
        if (m_id) {
            m_http.cancel(*m_id);
        }
    }
    void setReceiveLimit(std::uint64_t bytesPerSecond) override {
        if (m_id) {
            m_http.setReceiveLimit(*m_id, bytesPerSecond);
        }
    }

private:
    HttpClient& m_http;
    std::shared_ptr<DownloadSink> m_sink;
    std::optional<HttpRequestId> m_id;
};

// A control for a download that never started: stopping only keeps `done` from running.
class EndedControl final : public DownloadControl {
public:
    explicit EndedControl(std::shared_ptr<bool> stopped) : m_stopped(std::move(stopped)) {}
    // The flag is shared with the callback already posted to the loop, which looks at it just
    // before it would call `done`.
    void stop() override { *m_stopped = true; }
    void setReceiveLimit(std::uint64_t) override {}

private:
    std::shared_ptr<bool> m_stopped;
};

}  // namespace

std::shared_ptr<DownloadControl> downloadPackage(const DownloadPorts& ports,
                                                 const ToolPackage& package,
                                                 std::function<void(std::uint64_t)> progress,
                                                 std::function<void(DownloadOutcome)> done) {
    // Opens the file, starts the request and returns a control for it. Kept bytes are continued
    // when they surely belong to the same package; otherwise the download starts from zero.
    const std::uint64_t cap = packageByteCap(package.sizeBytes);
    // The identity that kept bytes must match: address, version and digest. The last two fields
    // are the validators, known once the server has answered.
    PartialDownloadInfo wanted{package.downloadUrl, ports.version, normalizedSha256(package.sha256),
                               "", ""};
    std::uint64_t keep = 0;
    std::optional<PartialDownload> partial;
    if (!ports.keepAs.empty()) {
        partial = readPartialDownload(ports.dataFolder, ports.keepAs);
        // A weak entity tag cannot guard a range; the modification time then does.
        if (partial && partial->info.etag.starts_with("W/")) {
            partial->info.etag.clear();
        }
        // The same package, a validator to guard the range, and a kept part that is neither empty
        // nor complete. With 600 of 1000 bytes kept the request asks for the rest; at 1000 there
        // would be no byte left to ask for, so the download starts over.
        const bool continues =
            partial && partial->info.url == wanted.url && partial->info.version == wanted.version &&
            partial->info.sha256 == wanted.sha256 &&
            (!partial->info.etag.empty() || !partial->info.lastModified.empty()) &&
            partial->bytes > 0 && partial->bytes < cap;
        if (continues) {
            keep = partial->bytes;
        } else if (partial) {
            // Kept bytes of another address, version or digest, or without a usable validator, are
            // removed before the file is opened.
            removePartialDownload(ports.dataFolder, ports.keepAs);
        }
    }
    Result<std::shared_ptr<DownloadFile>, std::string> file =
        ports.keepAs.empty() ? DownloadFile::create(ports.dataFolder)
                             : DownloadFile::openKept(ports.dataFolder, ports.keepAs, keep);
    if (!file) {
        // `done` is posted and not called here, so that it runs after this function has returned.
        // Run relies on that: its callback clears m_control, which is assigned from the return
        // value.
        auto stopped = std::make_shared<bool>(false);
        ports.loop.post([done = std::move(done), stopped, text = std::move(file).error()] {
            if (!*stopped) {
                done(fail(DownloadFailure(text)));
            }
        });
        return std::make_shared<EndedControl>(stopped);
    }
    auto sink = std::make_shared<DownloadSink>();
    sink->file = std::move(file).value();
    sink->dataFolder = ports.dataFolder;
    sink->keepAs = ports.keepAs;
    sink->info = wanted;
    sink->kept = keep;
    sink->cap = cap;
    // Starts at the kept count, so that the cap and the progress cover the whole package and not
    // just this transfer.
    sink->written.store(keep);

    HttpRequest request;
    request.method = HttpMethod::Get;
    request.url = package.downloadUrl;
    // The bytes are the package as published: a compressed transfer must not expand them.
    request.decodeContent = false;
    request.maxReceiveBytesPerSecond = ports.maxReceiveBytesPerSecond;
    // If-Range has the server send the range if the file is unchanged and the whole file if it is
    // not. With 600 bytes kept the header is "bytes=600-". The entity tag is preferred; the
    // modification time stands in when there is none.
    if (keep > 0) {
        request.headers.push_back({"Range", "bytes=" + std::to_string(keep) + "-"});
        request.headers.push_back({"If-Range", partial->info.etag.empty()
                                                   ? partial->info.lastModified
                                                   : partial->info.etag});
    }
    HttpHandlers handlers;
    // Checks the head with the first chunk, then the size with each chunk, then writes. A failure
    // returned from here ends the request, and onDone turns it into the outcome.
    handlers.onChunk = [sink](const HttpResponseHead& head, std::string_view chunk,
                              std::uint64_t) -> Status<std::string> {
        if (!isSuccessStatus(head.status)) {
            return Ok{};  // the body of an error answer is not kept
        }
        // Held for the rest of the chunk, so stop() cannot return while a write is under way.
        std::lock_guard lock(sink->mutex);
        if (sink->stopped) {
            return fail(std::string("the download was stopped"));
        }
        if (!sink->headSeen) {
            sink->headSeen = true;
            // A declared length over the size is refused before the first byte is kept.
            std::uint64_t declared = head.contentLength.value_or(0);
            // In a continued answer Content-Length counts the remaining part, so the kept bytes
            // are added: with 600 kept and a cap of 1000, 400 passes and 401 is refused. A full
            // answer replaces the kept bytes and is measured alone. An absent length counts as 0
            // and is left to the check on the chunks.
            std::uint64_t offered = head.status == 206 && sink->kept > 0 ? sink->kept : 0;
            if (declared > sink->cap || offered + declared > sink->cap) {
                sink->discard.store(true);
                return fail(packageTooLargeText(sink->cap));
            }
            // Must come before the first write: it may restart the file, or hash the kept part
            // that the new bytes follow.
            if (Status<std::string> accepted = acceptHead(*sink, head); !accepted) {
                return accepted;
            }
        }
        sink->accepted.store(true);
        // A body that outgrows its declared size is refused at once.
        if (sink->written.load() + chunk.size() > sink->cap) {
            // The kept bytes go as well, since continuing them would lead to the same refusal.
            sink->discard.store(true);
            return fail(packageTooLargeText(sink->cap));
        }
        // Hash and counters follow a successful write, so they describe bytes the file has taken.
        if (Status<std::string> written = sink->file->write(chunk); !written) {
            return written;
        }
        sink->hasher->update(chunk);
        sink->written.fetch_add(chunk.size());
        sink->fetched.fetch_add(chunk.size());
        return Ok{};
    };
    // Reports the sink's own total, kept bytes included, and ignores the figures of the HTTP
    // client, which know nothing of an earlier attempt.
    handlers.onProgress = [sink, progress = std::move(progress)](const HttpProgress&) {
        if (sink->accepted.load() && progress) {
            progress(sink->written.load());
        }
    };
    // Turns the end of the request into one outcome. Failures built with packageRequestError can
    // be retried; the others are passed on as plain text, and toHubError makes the error from
    // them.
    handlers.onDone = [sink, done = std::move(done)](HttpResult result) {
        if (sink->discard.load() && !sink->keepAs.empty()) {
            removePartialDownload(sink->dataFolder, sink->keepAs);
        }
        if (!result) {
            const HttpError& error = result.error();
            // Sorted by how far the request got: no response at all, a status outside 200 to 299,
            // or a success answer that still broke off, which includes refusals by the chunk
            // handler.
            if (error.kind == HttpErrorKind::NoResponse) {
                done(fail(DownloadFailure(packageRequestError(error.message))));
            } else if (!isSuccessStatus(error.status)) {
                done(fail(
                    DownloadFailure(packageRequestError("HTTP " + std::to_string(error.status)))));
            } else if (sink->badRange.load()) {
                // Worth another attempt: it starts from zero.
                done(fail(DownloadFailure(packageRequestError(error.message))));
            } else {
                done(fail(DownloadFailure(error.message)));
            }
            return;
        }
        // A request can finish properly and still carry an error status. The chunk handler ignored
        // that body, so the file has none of it.
        if (!isSuccessStatus(result->status())) {
            done(fail(
                DownloadFailure(packageRequestError("HTTP " + std::to_string(result->status())))));
            return;
        }
        if (!sink->headSeen) {
            // An empty body: nothing passed through the chunk handler.
            std::lock_guard lock(sink->mutex);
            // acceptHead still has to run. After a full answer it drops the old kept bytes, and
            // after a continued one it hashes them; without it the digest would not describe the
            // file.
            sink->headSeen = true;
            if (Status<std::string> accepted = acceptHead(*sink, result->head); !accepted) {
                done(fail(DownloadFailure(std::move(accepted).error())));
                return;
            }
        }
        // Closed before the package is handed on, so that an error on closing is reported as a
        // failed download and not met by the signature check.
        if (Status<std::string> closed = sink->file->close(); !closed) {
            done(fail(DownloadFailure(std::move(closed).error())));
            return;
        }
        DownloadedPackage downloaded;
        downloaded.file = sink->file;
        // With 600 bytes kept and 400 received, `bytes` is 1000 and fetchedBytes 400.
        downloaded.bytes = sink->written.load();
        downloaded.fetchedBytes = sink->fetched.load();
        // An empty digest stands for a missing hasher; Run::downloaded must test for it before it
        // compares digests.
        downloaded.sha256 = sink->hasher->available() ? sink->hasher->finishHex() : std::string();
        done(std::move(downloaded));
    };
    auto control = std::make_shared<TransferControl>(ports.http, sink);
    control->started(ports.http.start(std::move(request), std::move(handlers)));
    return control;
}

// ---------------------------------------------------------------------------------------
// The run

namespace {

// Holds one download task from its first attempt to its outcome. m_attempt, m_received and m_ended
// tell late callbacks whether they still count. Callbacks hold the object through
// shared_from_this, so it lives until the last of them is gone. Once the stopped port says so, the
// remaining steps return without touching the state or reporting an outcome.
class Run final : public RunningDownload, public std::enable_shared_from_this<Run> {
public:
    // The limit is read from m_run because `run` has been moved from by then. That depends on
    // m_run being declared before m_receiveLimit, as members are initialized in the order of their
    // declaration.
    Run(const InstallPorts& ports, DownloadRun run)
        : m_ports(ports), m_run(std::move(run)), m_receiveLimit(m_run.maxReceiveBytesPerSecond) {
        // The tool id names the kept file, so it has to be a plain folder name. Otherwise m_keepAs
        // stays empty and each attempt uses a fresh file.
        if (!m_ports.dataFolder.empty() && isPlainFolderName(m_run.manifest.id)) {
            m_keepAs = m_run.manifest.id;
        }
    }

    bool pause() override {
        // Once the package has arrived there is no transfer left to pause, and the checks run to
        // their end. `false` tells the caller that nothing was changed.
        if (m_ended || m_received || stopped()) {
            return false;
        }
        if (m_control) {
            // Stopped before the state is touched, so no chunk is written after the task shows as
            // paused. The kept bytes stay for a later resume.
            m_control->stop();
            m_control.reset();
        }
        // The paused task shows the last count that arrived, and no waiting count lands after.
        if (m_progressTimer) {
            dropWaitingProgress();
            // Recorded before the pause step: that step logs the count found in the state, and
            // recording sets the status to Downloading, which must not follow Paused.
            recordProgress(m_ports.clock.nowMs());
        }
        update([self = shared_from_this()](const HubRuntimeState& state) {
            return pauseDownloadTask(state, self->m_run.manifest, self->m_run.taskId,
                                     self->m_ports.clock, self->m_ports.random);
        });
        end(RunOutcome::Paused);
        return true;
    }

    void setReceiveLimit(std::uint64_t bytesPerSecond) override {
        // Stored as well as passed on, so that a retry starts with the latest limit.
        m_receiveLimit = bytesPerSecond;
        if (m_control) {
            m_control->setReceiveLimit(bytesPerSecond);
        }
    }

    // Starts the transfer for the current m_attempt. Called once from runDownloadTask and again
    // from failed() for a retry; the retry follows at once, without a delay.
    void startAttempt() {
        if (stopped()) {
            return;
        }
        // Copied, because m_attempt may have moved on when the callbacks run. Comparing the copy
        // with the member lets a progress report of an earlier attempt be ignored.
        const int attempt = m_attempt;
        update([self = shared_from_this(), attempt](const HubRuntimeState& state) {
            return beginDownloadAttempt(state, self->m_run.manifest, self->m_run.taskId, attempt,
                                        self->m_ports.clock, self->m_ports.random);
        });
        auto self = shared_from_this();
        m_control = downloadPackage(
            DownloadPorts{m_ports.loop, m_ports.http, m_ports.dataFolder, m_keepAs,
                          m_run.manifest.version, m_receiveLimit},
            package(),
            [self, attempt](std::uint64_t bytes) {
                if (self->m_attempt != attempt || self->m_received || self->m_ended ||
                    self->stopped()) {
                    return;
                }
                self->progressed(attempt, bytes);
            },
            [self](DownloadOutcome outcome) { self->downloaded(std::move(outcome)); });
    }

private:
    const ToolPackage& package() const { return windowsPackage(m_run.manifest); }

    // The updaters capture a shared pointer and copies of changing values, so they give the same
    // result whether they are run at once or later.
    void update(RuntimeUpdater updater) { m_run.updateRuntime(std::move(updater)); }

    // The port is optional; without it the run counts as not stopped.
    bool stopped() const { return m_ports.stopped && m_ports.stopped(); }

    // A fast download reports progress thousands of times a second, and every change of the
    // state is drawn again. The state follows at most once per kProgressStepInterval: a count
    // that comes sooner waits on a timer (later counts replace it), and the package's arrival
    // or a failure supersedes it.
    void progressed(int attempt, std::uint64_t bytes) {
        // Stored before the timer is looked at, so a timer already waiting will record this newer
        // count.
        m_pendingBytes = bytes;
        if (m_progressTimer) {
            return;
        }
        const std::int64_t now = m_ports.clock.nowMs();
        // The first report has no predecessor and is recorded at once. With an interval of 100 ms,
        // a last record at 1000 and a report at 1040, the count waits 60 ms.
        const std::int64_t wait =
            m_lastProgressMs ? *m_lastProgressMs + kProgressStepInterval.count() - now : 0;
        if (wait <= 0) {
            recordProgress(now);
            return;
        }
        m_progressTimer = m_ports.loop.runAfter(
            std::chrono::milliseconds(wait), [self = shared_from_this(), attempt] {
                // Cleared first, even if the count is then dropped, so that the next report can
                // start a new timer and no one cancels one that has fired.
                self->m_progressTimer.reset();
                if (self->m_attempt != attempt || self->m_received || self->m_ended ||
                    self->stopped()) {
                    return;
                }
                self->recordProgress(self->m_ports.clock.nowMs());
            });
    }

    void recordProgress(std::int64_t now) {
        // The time is noted for timer and direct records alike, so the interval runs from the last
        // change of the state. The count is copied into the updater and is not affected by later
        // reports.
        m_lastProgressMs = now;
        update([self = shared_from_this(), bytes = m_pendingBytes](const HubRuntimeState& state) {
            return recordDownloadProgress(state, self->m_run.manifest, self->m_run.taskId,
                                          static_cast<double>(bytes), self->m_ports.clock);
        });
    }

    void dropWaitingProgress() {
        // Safe to call with no timer waiting, as pause, arrival and failure may each come without
        // one.
        if (m_progressTimer) {
            m_ports.loop.cancel(*m_progressTimer);
            m_progressTimer.reset();
        }
    }

    void downloaded(DownloadOutcome outcome) {
        // The transfer is over, so there is nothing left for the control to stop. A pause that
        // came first has set m_ended, and the outcome is then ignored.
        m_control.reset();
        if (stopped() || m_ended) {
            return;
        }
        dropWaitingProgress();
        if (!outcome) {
            // A failure is either a finished HubError or plain text; toHubError brings both to one
            // type, so failed() has a single case to handle.
            HubError error = std::visit([](const auto& failure) { return toHubError(failure); },
                                        outcome.error());
            failed(error);
            return;
        }
        // From here on pause() refuses, progress reports are dropped, and a final failure removes
        // the kept bytes.
        m_received = true;
        update([self = shared_from_this()](const HubRuntimeState& state) {
            return markPackageReceived(state, self->m_run.manifest, self->m_run.taskId,
                                       self->m_ports.clock, self->m_ports.random);
        });
        DownloadedPackage received = std::move(outcome).value();
        // Tested before the comparison, so that a missing hasher is not reported as a damaged
        // package.
        if (received.sha256.empty()) {
            failed(signatureUnsupportedError());
            return;
        }
        std::string expected = normalizedSha256(package().sha256);
        // The received digest is lower-case hexadecimal or a mismatch, so the expected one is
        // normalized first. An empty expected digest does not match either, as an empty received
        // one has already been turned away.
        if (received.sha256 != expected) {
            failed(sha256MismatchError(received.sha256, expected));
            return;
        }
        update([self = shared_from_this(), digest = received.sha256](const HubRuntimeState& state) {
            return markDigestMatched(state, self->m_run.manifest, self->m_run.taskId, digest,
                                     self->m_ports.clock, self->m_ports.random);
        });
        // Kept for the receipt, which is made after the signature check.
        m_sha256 = received.sha256;
        m_bytes = received.bytes;
        checkSignature(std::move(received.file));
    }

    void checkSignature(std::shared_ptr<DownloadFile> file) {
        auto self = shared_from_this();
        // Runs on the worker because the whole package has to be read again. The file object
        // travels along and comes back with the result, so the file that was checked is the one
        // that gets placed.
        m_ports.worker.run([self, file = std::move(file)]() mutable {
            Result<SignatureCheckResult, std::string> check = checkPackageSignature(
                self->package(), file->path(), self->m_run.config.trustedSignaturePublicKeyPem);
            // Taken before `self` is moved into the posted callback; after the move `self` is
            // empty. Moving also means that the worker's closure keeps no hold on the Run.
            Loop& loop = self->m_ports.loop;
            loop.post([self = std::move(self), file = std::move(file),
                       check = std::move(check)]() mutable {
                self->signatureChecked(std::move(check), std::move(file));
            });
        });
    }

    void signatureChecked(Result<SignatureCheckResult, std::string> check,
                          std::shared_ptr<DownloadFile> file) {
        // m_ended need not be asked here: pause() refuses after the package has arrived, and
        // nothing else ends the run while the worker is busy.
        if (stopped()) {
            return;
        }
        // No verdict and a negative verdict both end in failed(), but with different errors. The
        // second marks the signature check as failed.
        if (!check) {
            failed(toHubError(check.error()));
            return;
        }
        if (!check->ok) {
            failed(signatureCheckError(*check));
            return;
        }
        update(
            [self = shared_from_this(), metadata = check->metadata](const HubRuntimeState& state) {
                return markSignatureVerified(state, self->m_run.manifest, self->m_run.taskId,
                                             metadata, self->m_ports.clock, self->m_ports.random);
            });
        // The receipt goes into the new version folder with its files, in one swap.
        m_receipt = makeInstallReceipt(m_run.manifest, m_sha256, m_bytes,
                                       m_run.config.trustedSignaturePublicKeyPem,
                                       isoTimestamp(m_ports.clock.nowMs()));
        auto self = shared_from_this();
        // The receipt is turned into text on the loop thread and travels as a copy, so the worker
        // does not read m_receipt.
        m_ports.worker.run([self, file = std::move(file),
                            receipt = toJsonText(toJson(m_receipt)) + "\n",
                            keepAs = m_keepAs]() mutable {
            Status<std::string> placed =
                placePackage(self->m_ports.dataFolder, self->m_run.manifest.id, file->path(),
                             self->package().entryCommand, self->m_ports.archiveLimits, receipt);
            file.reset();  // the download is not needed any more
            // The kept bytes of a placed package go here rather than on the loop thread:
            // freeing a file of hundreds of megabytes can wait on the disk for tens of
            // milliseconds. No other attempt of this tool runs before this one has ended.
            if (placed && !keepAs.empty()) {
                // After a failed placement the bytes are still there, and failed() removes them
                // through forgetKeptBytes.
                removePartialDownload(self->m_ports.dataFolder, keepAs);
            }
            Loop& loop = self->m_ports.loop;
            loop.post(
                [self = std::move(self), placed = std::move(placed)] { self->placed(placed); });
        });
    }

    void placed(const Status<std::string>& placed) {
        if (stopped()) {
            return;
        }
        if (!placed) {
            failed(placementError(placed.error()));
            return;
        }
        // The receipt is reported before the state shows the tool as installed and before the
        // outcome. The callback is optional.
        if (m_run.installed) {
            m_run.installed(m_receipt);
        }
        update([self = shared_from_this()](const HubRuntimeState& state) {
            return completeDownloadTask(state, self->m_run.manifest, self->m_run.kind,
                                        self->m_run.taskId, self->m_ports.clock,
                                        self->m_ports.random);
        });
        end(RunOutcome::Completed);
    }

    // The single way out for failures: another attempt if the error allows it and retries are
    // left, otherwise the end of the task.
    void failed(const HubError& error) {
        dropWaitingProgress();
        const int attempt = m_attempt;
        // Attempts count from 0, so a kTaskMaxRetries of 3 would mean retries after attempts 0, 1
        // and 2 and a final failure after attempt 3, four downloads in all.
        if (error.retryable && attempt < kTaskMaxRetries) {
            update([self = shared_from_this(), attempt, error](const HubRuntimeState& state) {
                return retryDownloadTask(state, self->m_run.manifest, self->m_run.taskId, attempt,
                                         error, self->m_ports.clock, self->m_ports.random);
            });
            // Raised before the next start, so that progress still on its way from the failed
            // attempt no longer matches. The updater above has its own copy of the old number.
            ++m_attempt;
            startAttempt();
            return;
        }
        // A complete body that failed its checks or could not be placed is of no further use;
        // the bytes of a transfer that broke off are kept for the next attempt.
        if (m_received) {
            forgetKeptBytes();
        }
        update([self = shared_from_this(), error](const HubRuntimeState& state) {
            return failDownloadTask(state, self->m_run.manifest, self->m_run.taskId, error,
                                    self->m_ports.clock, self->m_ports.random);
        });
        // Reported after the state was told of the failure, so whoever receives the outcome comes
        // second.
        end(RunOutcome::Failed);
    }

    void forgetKeptBytes() {
        if (!m_keepAs.empty()) {
            removePartialDownload(m_ports.dataFolder, m_keepAs);
        }
    }

    void end(RunOutcome outcome) {
        // Set before the callback runs, so that a call back into pause() from there is refused.
        m_ended = true;
        if (m_run.ended) {
            // Moved out and then set to null, because a moved-from std::function need not be
            // empty. The callback therefore runs at most once, and what it captured is released
            // when this function returns.
            auto ended = std::move(m_run.ended);
            m_run.ended = nullptr;
            ended(outcome);
        }
    }

    InstallPorts m_ports;
    DownloadRun m_run;
    // Counts from 0 and is raised by failed() alone; it is also the number of retries made so far.
    int m_attempt = 0;
    bool m_received = false;
    // The latest count reported, which may be newer than the one in the state while a timer waits.
    std::uint64_t m_pendingBytes = 0;
    // Empty until the first count was recorded. It is not reset between attempts, so a retry keeps
    // to the same interval.
    std::optional<std::int64_t> m_lastProgressMs;
    std::optional<TimerId> m_progressTimer;
    std::string m_sha256;
    std::uint64_t m_bytes = 0;
    // Filled after the signature check and passed to the installed callback once the files are in
    // place.
    InstallReceipt m_receipt;
    // Empty means that no bytes are kept between attempts.
    std::string m_keepAs;
    std::uint64_t m_receiveLimit = 0;
    // Set while a transfer is under way; null before the first attempt, after the outcome has
    // arrived and after a pause.
    std::shared_ptr<DownloadControl> m_control;
    bool m_ended = false;
};

}  // namespace

std::shared_ptr<RunningDownload> runDownloadTask(const InstallPorts& ports, DownloadRun run) {
    // The first attempt is started here and not in the constructor, because shared_from_this works
    // only once a shared pointer owns the object.
    auto running = std::make_shared<Run>(ports, std::move(run));
    running->startAttempt();
    return running;
}

}  // namespace kl
