#pragma once

// The install and update pipeline. A request creates a DownloadTask for the tool's Windows
// package and starts a run that downloads the package, compares its SHA-256 digest with the
// manifest's, verifies the publisher's signature with the trusted key, puts the package's
// files in place as the tool's `current` folder and records the tool as installed.
//
// Every step of a run is one pure function of the runtime state that changes the task, the
// log and the tool's lifecycle state together; the run applies it through `updateRuntime`
// to whatever state is current at that moment. The steps, in order:
//
//   A beginDownloadAttempt   the attempt starts (task "downloading")
//   B recordDownloadProgress  per progress report while the body arrives (task only)
//   C markPackageReceived     the body is complete (task "verifyingSha256")
//   E markDigestMatched       the digest matched (task "verifyingSignature")
//   G markSignatureVerified   the signature verified (task "installing"); the files are placed
//                             with the install receipt of what was verified
//   H completeDownloadTask    the tool is installed (task "completed")
//
// A failure of the package request itself (no answer, or a status outside 200-299) is retried
// at once, at most twice (retryDownloadTask); any other failure ends the task
// (failDownloadTask). While its body arrives a run can be paused (pauseDownloadTask); a
// paused task is run again once resumeDownloadTask put it back in the queue.
//
// The package never sits in memory: it streams into a private file in the hub data folder
// while its digest is computed on the network worker; the signature check and the placing
// run on a worker thread over that file. That file is kept per tool between attempts (see
// platform/tool_folders.h): an attempt after a broken-off body, a pause or a restart asks
// only for the rest, with a range request guarded by the validator of the answer that began
// it. A server that answers with the whole file instead, or whose file changed, is read from
// the start. The digest always covers the whole file (the kept part is hashed again first).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "base/result.h"
#include "core/install_receipt.h"
#include "core/local_state.h"
#include "core/manifest.h"
#include "core/records.h"
#include "platform/archive_extract.h"

namespace kl {

class Clock;
class DownloadFile;
class HttpClient;
class Loop;
class Random;
class Worker;

using RuntimeUpdater = std::function<HubRuntimeState(const HubRuntimeState&)>;

inline constexpr std::string_view kRemoteSourceMode = "remote";
inline constexpr std::string_view kStrictSignaturePolicy = "strict";

// ---------------------------------------------------------------------------------------
// The errors of a run

// The package request got no answer (`detail` is the failure's text) or answered outside
// 200-299 (`detail` is "HTTP {status}"): "download-failed", retryable, metadata {error}.
[[nodiscard]] HubError packageRequestError(std::string detail);
// "sha256-mismatch", metadata {actualSha256, expectedSha256}, fails the sha256 check.
[[nodiscard]] HubError sha256MismatchError(std::string actual, std::string expected);
// "signature-unsupported": no SHA-256 in this runtime.
[[nodiscard]] HubError signatureUnsupportedError();
// The verified package could not be put into the tool folder: "download-failed", not
// retryable, metadata {error: detail}. Both checks stay passed.
[[nodiscard]] HubError placementError(std::string detail);

// ---------------------------------------------------------------------------------------
// Tasks and their steps (pure)

// Whether a task of the tool has not finished: active or paused (isUnfinishedTaskStatus).
[[nodiscard]] bool hasActiveTask(const HubRuntimeState& state, std::string_view toolId);

// makeId("task-{kind}-remote", toolId).
[[nodiscard]] std::string newTaskId(TaskKind kind, std::string_view toolId, const Clock& clock,
                                    Random& random);

// The new "queued" task for the manifest's Windows package at the front of the list (the
// oldest ended tasks beyond boundDownloadTasks leave it), its queued log entry and the tool
// "downloading" with both checks pending. Unchanged when the tool already has an unfinished
// task.
[[nodiscard]] HubRuntimeState createDownloadTask(const HubRuntimeState& state,
                                                 const ToolManifest& manifest, TaskKind kind,
                                                 std::string_view taskId, const Clock& clock,
                                                 Random& random);

// n / s × 100 rounded to the nearest integer (halves up), held within 0-99; 0 when the
// declared size s is 0 or less.
[[nodiscard]] int downloadProgressPercent(double bytesSoFar, double declaredSize);

// The step functions below change nothing when the task is missing or has already ended
// (completed or failed), or is paused: an ended task never changes again, and a paused one
// only through resumeDownloadTask.

// A: attempt `attempt` (0, 1 or 2) begins.
[[nodiscard]] HubRuntimeState beginDownloadAttempt(const HubRuntimeState& state,
                                                   const ToolManifest& manifest,
                                                   std::string_view taskId, int attempt,
                                                   const Clock& clock, Random& random);
// B: `bytes` of the body have arrived.
[[nodiscard]] HubRuntimeState recordDownloadProgress(const HubRuntimeState& state,
                                                     const ToolManifest& manifest,
                                                     std::string_view taskId, double bytes,
                                                     const Clock& clock);
// C: the body is complete; the digest check starts.
[[nodiscard]] HubRuntimeState markPackageReceived(const HubRuntimeState& state,
                                                  const ToolManifest& manifest,
                                                  std::string_view taskId, const Clock& clock,
                                                  Random& random);
// E: the digest `sha256` matched.
[[nodiscard]] HubRuntimeState markDigestMatched(const HubRuntimeState& state,
                                                const ToolManifest& manifest,
                                                std::string_view taskId, const std::string& sha256,
                                                const Clock& clock, Random& random);
// G: the signature verified; `metadata` is the check's ({signatureAlgorithm,
// signaturePolicy}).
[[nodiscard]] HubRuntimeState markSignatureVerified(const HubRuntimeState& state,
                                                    const ToolManifest& manifest,
                                                    std::string_view taskId, const Json& metadata,
                                                    const Clock& clock, Random& random);
// H: the task completed and the tool is installed at the manifest's version.
[[nodiscard]] HubRuntimeState completeDownloadTask(const HubRuntimeState& state,
                                                   const ToolManifest& manifest, TaskKind kind,
                                                   std::string_view taskId, const Clock& clock,
                                                   Random& random);
// The retryable failure `error` ended attempt `attempt`; attempt + 1 follows.
[[nodiscard]] HubRuntimeState retryDownloadTask(const HubRuntimeState& state,
                                                const ToolManifest& manifest,
                                                std::string_view taskId, int attempt,
                                                const HubError& error, const Clock& clock,
                                                Random& random);
// The run ends with `error`. Progress and the installed version are left as they were.
[[nodiscard]] HubRuntimeState failDownloadTask(const HubRuntimeState& state,
                                               const ToolManifest& manifest,
                                               std::string_view taskId, const HubError& error,
                                               const Clock& clock, Random& random);

// A queued or downloading task is paused with the bytes it has so far; other statuses (the
// checks and the placing cannot be paused) are left alone. The tool stays "downloading".
[[nodiscard]] HubRuntimeState pauseDownloadTask(const HubRuntimeState& state,
                                                const ToolManifest& manifest,
                                                std::string_view taskId, const Clock& clock,
                                                Random& random);
// A paused task goes back into the queue (status "queued", its retries counted afresh).
[[nodiscard]] HubRuntimeState resumeDownloadTask(const HubRuntimeState& state,
                                                 const ToolManifest& manifest,
                                                 std::string_view taskId, const Clock& clock,
                                                 Random& random);

// ---------------------------------------------------------------------------------------
// Digest and signature

// SHA-256 as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256Hex(std::string_view bytes);

// The manifest's digest as it is compared: surrounding white space removed, letters lower
// case.
[[nodiscard]] std::string normalizedSha256(std::string_view expected);

// The bytes of a signature text: white space around it and one leading "base64:" removed;
// then hexadecimal when what remains is non-empty, of even length and all hexadecimal
// digits, else Base64 decoded leniently (forgivingBase64Decode). Fails for text that is
// neither.
[[nodiscard]] Result<std::string, std::string> decodeSignatureText(std::string_view text);

// The DER bytes of a PEM public key: every "-----BEGIN PUBLIC KEY-----" and
// "-----END PUBLIC KEY-----" and all white space removed, the rest Base64 decoded leniently.
[[nodiscard]] Result<std::string, std::string> decodePublicKeyPem(std::string_view pem);

// What a signature is checked over: the package's bytes, or the file holding them.
using PackageContent = std::variant<std::string_view, std::filesystem::path>;

struct SignatureVerification {
    SignatureAlgorithm algorithm = SignatureAlgorithm::Ed25519;
    PackageContent package;
    std::string publicKeyPem;
    std::string signature;
};

// Whether the signature is valid for the package under the key: Ed25519 (plain), or
// RSASSA-PSS with SHA-256, MGF1-SHA-256 and a 32-byte salt. A signature of the wrong length
// is not valid (false). A key or signature text that cannot be decoded, a key that is not of
// the algorithm's type and a package file that cannot be read are failures.
[[nodiscard]] Result<bool, std::string> verifySignature(const SignatureVerification& request);

struct SignatureCheckResult {
    bool ok = false;
    std::optional<HubErrorCode> code;      // when not ok
    std::optional<LocalizedText> message;  // when not ok
    Json metadata = Json::object();

    bool operator==(const SignatureCheckResult&) const = default;
};

// The package's signature checked with the trusted key (both trimmed): an empty signature
// or an empty key is not ok without checking; otherwise verifySignature decides. Its
// failures are this function's failures.
[[nodiscard]] Result<SignatureCheckResult, std::string> checkPackageSignature(
    const ToolPackage& package, const PackageContent& content,
    std::string_view trustedPublicKeyPem);

// The HubError a result that is not ok becomes: its code, message and metadata, not
// retryable, the signature check failed.
[[nodiscard]] HubError signatureCheckError(const SignatureCheckResult& result);

// ---------------------------------------------------------------------------------------
// The download

struct DownloadedPackage {
    std::shared_ptr<DownloadFile> file;  // the body; removed when the last owner goes
    std::uint64_t bytes = 0;
    std::string sha256;  // of the body; "" when this runtime has no SHA-256
    // Of `bytes`, those that came over the network in this attempt (the rest were kept).
    std::uint64_t fetchedBytes = 0;
};

// A failure of the package request (a HubError: packageRequestError) or of anything after
// the answer was accepted (plain text: the body broke off, the file could not be written).
using DownloadFailure = std::variant<HubError, std::string>;
using DownloadOutcome = Result<DownloadedPackage, DownloadFailure>;

struct DownloadPorts {
    Loop& loop;
    HttpClient& http;
    // The hub data folder; the body goes into its downloads folder.
    std::filesystem::path dataFolder;
    // Non-empty (a tool id): the body is kept under this name between attempts and an
    // attempt continues what an earlier one of the same package left. Empty: a private file
    // that goes with the download.
    std::string keepAs = {};
    // The version the package is of (it must match for a kept body to be continued).
    std::string version = {};
    // The receive limit the transfer starts with; zero: none.
    std::uint64_t maxReceiveBytesPerSecond = 0;
};

// A running download. Loop thread only.
class DownloadControl {
public:
    virtual ~DownloadControl() = default;
    // Stops the transfer: no further byte is written and `done` never runs. What arrived
    // stays kept (with keepAs).
    virtual void stop() = 0;
    virtual void setReceiveLimit(std::uint64_t bytesPerSecond) = 0;
};

// The most bytes a package body may have: its declared size in whole bytes (0 for a size
// that is not positive).
[[nodiscard]] std::uint64_t packageByteCap(double sizeBytes);
// The failure text of a body that outgrew the cap.
[[nodiscard]] std::string packageTooLargeText(std::uint64_t cap);

// Sends an uncached GET for the package address and streams an answer in 200-299 into a
// private file, hashing it on the network worker. The body is taken as it arrives, never
// decoded, and may not grow past packageByteCap of the declared size: a larger body (or a
// declared length over it) ends the download with packageTooLargeText, a failure that is
// not retried. With `keepAs`, a kept body of the same address, version and digest with a
// validator is continued with "Range" and "If-Range"; a 206 answer must start where the kept
// bytes end (else the kept bytes go and the attempt fails, retryably), any other 2xx answer
// is the whole file from its start. A body refused for its size is not kept. `progress` runs
// on the loop thread with the byte count so far (kept bytes included) as reports arrive
// (coalesced by the HTTP client); `done` runs once, later, on the loop thread, unless the
// answered control was stopped first.
std::shared_ptr<DownloadControl> downloadPackage(const DownloadPorts& ports,
                                                 const ToolPackage& package,
                                                 std::function<void(std::uint64_t)> progress,
                                                 std::function<void(DownloadOutcome)> done);

// ---------------------------------------------------------------------------------------
// The run

struct InstallPorts {
    Loop& loop;
    HttpClient& http;
    // Signature checks and placing run here.
    Worker& worker;
    const Clock& clock;
    Random& random;
    // The hub data folder: downloads/ and installed-tools/ are in it.
    std::filesystem::path dataFolder;
    ArchiveLimits archiveLimits = {};
    // Optional. Once it answers true (the owner of these ports is going away), a run takes no
    // further step and touches none of the ports again.
    std::function<bool()> stopped = nullptr;
};

enum class RunOutcome { Completed, Failed, Paused };

struct DownloadRun {
    // The settings current when the run starts (the trusted key is read from them).
    HubSettings config;
    TaskKind kind = TaskKind::Install;
    ToolManifest manifest;
    std::string taskId;
    // Applies one step to the runtime state current at that moment. Loop thread.
    std::function<void(RuntimeUpdater)> updateRuntime;
    // Optional: runs once on the loop thread after the last step was handed over.
    std::function<void(RunOutcome)> ended = nullptr;
    // Optional: runs on the loop thread once the files and their receipt are in place, before
    // the completing step.
    std::function<void(const InstallReceipt&)> installed = nullptr;
    // The receive limit the download starts with; zero: none.
    std::uint64_t maxReceiveBytesPerSecond = 0;
};

// A run in progress. Loop thread only.
class RunningDownload {
public:
    virtual ~RunningDownload() = default;
    // While the body arrives: stops the transfer (what came stays kept), pauses the task
    // and ends the run (RunOutcome::Paused). False, and nothing changes, once the body is
    // complete (the checks and the placing run to their end) or the run has ended.
    virtual bool pause() = 0;
    // Applies to the transfer running now and to any retry of the run.
    virtual void setReceiveLimit(std::uint64_t bytesPerSecond) = 0;
};

// The receipt of a verified package: the manifest's tool id, version, package entry command
// and launch arguments, the digest and size received, the package's algorithm, the trusted
// key's fingerprint and the moment of the check.
[[nodiscard]] InstallReceipt makeInstallReceipt(const ToolManifest& manifest,
                                                const std::string& packageSha256,
                                                std::uint64_t packageBytes,
                                                std::string_view trustedPublicKeyPem,
                                                std::string verifiedAt);

// The shortest time between two progress steps of a running download: a download reports its
// byte count far more often than a person can see it change, and every step is drawn again.
inline constexpr std::chrono::milliseconds kProgressStepInterval{250};

// Runs the task `run.taskId` (made by createDownloadTask, or put back by resumeDownloadTask)
// to its end. Returns at once; the steps follow on the loop thread (progress at most once per
// kProgressStepInterval, the latest count when it is due). The ports must outlive the run.
// The package's body is kept for the tool between attempts when the ports have a data folder;
// it goes once the run completes or fails for any reason but a broken-off transfer.
std::shared_ptr<RunningDownload> runDownloadTask(const InstallPorts& ports, DownloadRun run);

}  // namespace kl
