// The install and update pipeline: its pure steps and whole runs against a scripted HTTP
// client, with real signatures, real files in a temporary hub data folder and the steps
// applied in one deterministic order (the worker runs inline).

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/encoding.h"
#include "core/install_pipeline.h"
#include "platform/crypto.h"
#include "platform/manual_loop.h"
#include "platform/random.h"
#include "platform/tool_folders.h"
#include "platform/worker.h"
#include "tests/core/test_manifests.h"
#include "tests/install/scripted_http.h"
#include "tests/state/temp_folder.h"

namespace kl {
namespace {

using crypto::SignatureScheme;
using testing::ScriptedAnswer;
using testing::ScriptedHttpClient;
using testing::TempFolder;

struct Keys {
    std::string privatePem;
    std::string publicPem;
};

// Both pairs are made on the first call, whichever scheme is asked for, because control passes
// both static declarations. Later calls return the same objects, so what manifestWith signs and
// the key a Rig trusts by default belong to one pair for the whole test process.
const Keys& keys(SignatureScheme scheme = SignatureScheme::Ed25519) {
    static const Keys ed = [] {
        std::string key = crypto::generatePrivateKeyPem(SignatureScheme::Ed25519).value();
        return Keys{key, crypto::publicKeyPemOf(key).value()};
    }();
    static const Keys rsa = [] {
        std::string key = crypto::generatePrivateKeyPem(SignatureScheme::RsaPssSha256).value();
        return Keys{key, crypto::publicKeyPemOf(key).value()};
    }();
    return scheme == SignatureScheme::Ed25519 ? ed : rsa;
}

// 33 bytes long: 10 in the first line and 23 in the second, newlines counted. The progress and
// size expectations further down depend on that length, so changing the text changes their
// numbers.
const std::string kBody = "#!/bin/sh\necho batch rename demo\n";

// The knobs of one test package. The digest and the signature follow `body` when left unset, so a
// test that changes the body still gets a package that passes both checks.
struct PackageFields {
    std::string body = kBody;
    std::optional<std::string> sha256;     // default: the body's digest
    std::optional<std::string> signature;  // default: hexadecimal Ed25519 signature
    std::string algorithm = "ed25519";
    // Unlike the digest and signature, this does not follow `body`: it stays at the length of
    // kBody. A test with another body must set it too, or the declared size no longer matches what
    // is served.
    double sizeBytes = static_cast<double>(kBody.size());
    std::string version = "1.2.0";
};

// Starts from a valid manifest and overwrites the package fields through a reference into the
// Json, so the edits land in `entry` before it is parsed. The default signature is made with the
// Ed25519 key whatever `algorithm` says; a case for another algorithm has to supply its own
// signature.
ToolManifest manifestWith(const PackageFields& fields) {
    Json entry = testing::validManifestJson("batch_rename", fields.version);
    Json& package = entry["packages"][0];
    package["sha256"] = fields.sha256.value_or(sha256Hex(fields.body));
    package["signature"] = fields.signature.value_or(
        hexEncode(crypto::sign(SignatureScheme::Ed25519, keys().privatePem, fields.body).value()));
    package["signatureAlgorithm"] = fields.algorithm;
    package["sizeBytes"] = fields.sizeBytes;
    return manifestFromJson(entry).value();
}

// What a log entry says, in a form that compares and prints well.
struct Row {
    std::string category;
    std::string status;
    std::string en;
    Json metadata;
    bool operator==(const Row&) const = default;
};
// GoogleTest uses this operator to print rows when a comparison fails; without it a mismatch would
// show as raw bytes.
std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << row.category << "/" << row.status << " \"" << row.en << "\" "
               << toJsonText(row.metadata);
}

// Everything one run needs, plus what it leaves behind. `loop` is declared before `http` because
// the scripted client is built from it, and members are initialised in declaration order. The
// callbacks given to the pipeline capture `this`, so a Rig must stay where it is and outlive any
// run it has started.
struct Rig {
    ManualLoop loop;
    SeededRandom random{11};
    ScriptedHttpClient http{loop};
    // Another client instead of the scripted one, when set.
    HttpClient* client = nullptr;
    InlineWorker worker;
    TempFolder data;
    HubRuntimeState state;
    // The state after each step the pipeline applied, oldest first. The queued state is not in it,
    // because `start` creates the task directly and only steps that come through the callback are
    // recorded. A second run on the same Rig appends to it.
    std::vector<HubRuntimeState> history;
    // Empty until the run reports its end, so a comparison with an outcome also proves that the
    // run ended. It keeps the last value across runs.
    std::optional<RunOutcome> outcome;
    std::string trustedKey = keys().publicPem;

    // The loop is passed twice because it fills two of the ports, so a test that advances it moves
    // everything the pipeline knows of time. A client set in `client` takes the place of the
    // scripted one.
    InstallPorts ports() {
        return InstallPorts{loop,   client ? *client : http, worker, loop, random, data.path(), {},
                            nullptr};
    }

    // Queues the task first and then runs it, since the run's steps look for the task by this id
    // in the state. With the scripted client and the inline worker the whole run, retries
    // included, ends inside runPending; with a client that holds its answer back, the call returns
    // while the task is still downloading.
    std::string start(const ToolManifest& manifest, TaskKind kind = TaskKind::Install) {
        std::string id = newTaskId(kind, manifest.id, loop, random);
        state = createDownloadTask(state, manifest, kind, id, loop, random);
        HubSettings settings;
        settings.trustedSignaturePublicKeyPem = trustedKey;
        runDownloadTask(ports(), DownloadRun{settings, kind, manifest, id,
                                             [this](RuntimeUpdater step) {
                                                 // Each step is a function from the old state to the
                                                 // new one. It is applied at once and the result
                                                 // copied into the history, which lets tests look at
                                                 // states the run has since left.
                                                 state = step(state);
                                                 history.push_back(state);
                                             },
                                             [this](RunOutcome end) { outcome = end; }});
        loop.runPending();
        return id;
    }

    const DownloadTask& task() const { return state.downloadTasks.front(); }
    ToolLifecycleState tool(const ToolManifest& manifest) const {
        return lifecycleStateFor(state.lifecycleStates, manifest);
    }
    // The log oldest first (the clock stands still, so the merge keeps insertion order).
    std::vector<Row> rows() const {
        std::vector<Row> out;
        // New entries stand at the front of the log, so walking it backwards gives the order in
        // which things happened.
        for (auto it = state.auditLogs.rbegin(); it != state.auditLogs.rend(); ++it) {
            out.push_back({std::string(it->category.text()), std::string(it->status.text()),
                           localize(it->message, kLocaleEnUS),
                           it->metadata.value_or(Json::object())});
        }
        return out;
    }
    std::filesystem::path placed() const {
        return data.path() / "installed-tools" / "batch_rename" / "current" / "batch_rename.exe";
    }
};

// Shared by the first and the last entry of a successful run: being queued and being completed
// carry the same metadata.
Json queuedMeta(const std::string& version = "1.2.0") {
    return Json{{"sourceMode", "remote"}, {"version", version}};
}
// Metadata of the "is downloading" entry. The first attempt counts as retry 0, so a run that uses
// up its two retries logs 0, 1 and 2.
Json attemptMeta(int retry) {
    return Json{{"retryCount", retry}, {"sourceMode", "remote"}};
}

// ---------------------------------------------------------------------------------------
// Pure parts

TEST(ProgressPercent, RoundsHalvesUpAndStaysBelowOneHundred) {
    // 5 of 1000 bytes is 0.5 percent and rounds up to 1, while 4 of 1000 is 0.4 and gives 0. 995
    // of 1000 would round to 100 but is held at 99, as is a count beyond the size: 100 is left for
    // a package that is completely in. A size of zero or less gives 0 and so never divides by it.
    struct Case {
        double bytes;
        double size;
        int percent;
    };
    const Case cases[] = {
        {0, 1000, 0},    {4, 1000, 0},     {5, 1000, 1},     {1, 200, 1}, {994, 1000, 99},
        {995, 1000, 99}, {1000, 1000, 99}, {5000, 1000, 99}, {123, 0, 0}, {123, -5, 0},
        {1, 3, 33},      {2, 3, 67},       {0.5, 100, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(downloadProgressPercent(c.bytes, c.size), c.percent)
            << c.bytes << " of " << c.size;
    }
}

TEST(SignatureText, HexFirstThenLenientBase64) {
    // `bytes` without a value means the text must be refused. The expected strings carry an
    // explicit length because they contain a zero byte, at which a plain C string literal would
    // end.
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
    };
    // "AP8Q" shows the Base64 path: P is no hexadecimal digit, so the text is read as the sextets
    // 0, 15, 60 and 16, which join to the bytes 00 ff 10. A single "A" holds 6 bits, less than one
    // byte, and is refused; so are padding after a full group, data after padding and the URL
    // alphabet's "-" and "_".
    const Case cases[] = {
        {"00ff10", std::string("\x00\xff\x10", 3)},
        {"00FF10", std::string("\x00\xff\x10", 3)},
        {"  base64:00ff  ", std::string("\x00\xff", 2)},  // prefixed even-length hex is hex
        {"base64:AP8Q", std::string("\x00\xff\x10", 3)},
        {"AP8Q", std::string("\x00\xff\x10", 3)},
        {"AP8", std::string("\x00\xff", 2)},  // "AP8" is odd-length: Base64
        {"AP8=", std::string("\x00\xff", 2)},
        {"A P\n8 =", std::string("\x00\xff", 2)},
        {"abcd", std::string("\xab\xcd", 2)},  // both readings: hex wins
        {"base64:base64:AP8Q", std::nullopt},  // only one prefix is removed
        {"BASE64:AP8Q", std::nullopt},
        {"AP8Q=", std::nullopt},
        {"A", std::nullopt},
        {"AP==8Q", std::nullopt},
        {"AP-_", std::nullopt},
        {"", std::string()},
    };
    for (const Case& c : cases) {
        // An empty result is a success here, so the decoder does not itself reject a missing
        // signature. checkPackageSignature does that before decoding, as the next tests but one
        // show.
        Result<std::string, std::string> decoded = decodeSignatureText(c.text);
        if (c.bytes) {
            ASSERT_TRUE(decoded) << "\"" << c.text << "\"";
            EXPECT_EQ(*decoded, *c.bytes) << "\"" << c.text << "\"";
        } else {
            EXPECT_FALSE(decoded) << "\"" << c.text << "\"";
        }
    }
}

TEST(PublicKeyPem, ArmourAndWhiteSpaceAreRemoved) {
    std::string der = decodePublicKeyPem(keys().publicPem).value();
    EXPECT_EQ(der.size(), 44u);  // an Ed25519 SubjectPublicKeyInfo
    // Rebuilds the key text by hand with mixed line ends, an indented second line and a break
    // after 20 characters, which is no multiple of the usual line width. The decoder must give the
    // same bytes for that, for the bare Base64 without armour, and must refuse a body outside the
    // alphabet.
    std::string body = base64Encode(der);
    EXPECT_EQ(decodePublicKeyPem("-----BEGIN PUBLIC KEY-----\r\n" + body.substr(0, 20) + "\n  " +
                                 body.substr(20) + "\n-----END PUBLIC KEY-----\n")
                  .value(),
              der);
    EXPECT_EQ(decodePublicKeyPem(body).value(), der);
    EXPECT_FALSE(decodePublicKeyPem("-----BEGIN PUBLIC KEY-----\n%%%\n-----END PUBLIC KEY-----"));
}

TEST(CheckPackageSignature, EmptyTextsStopBeforeAnyCheck) {
    struct Case {
        std::string signature;
        std::string key;
        std::string zh;
    };
    // Both texts hold white space, not nothing, so the check has to trim before it tests for
    // emptiness. The second case has a signature that decodes, which leaves the blank key as the
    // only reason to stop.
    const Case cases[] = {
        {"  \n", keys().publicPem, "安装包安全信息不完整，已停止安装。"},
        {"00ff", " \n ", "安装包安全检查暂不可用，已停止安装。"},
    };
    for (const Case& c : cases) {
        PackageFields fields;
        fields.signature = c.signature;
        ToolManifest manifest = manifestWith(fields);
        Result<SignatureCheckResult, std::string> check =
            checkPackageSignature(windowsPackage(manifest), std::string_view(kBody), c.key);
        // The result has two layers: the call succeeds and carries a check that says no. That
        // differs from a signature that cannot be decoded, where the call itself fails and the run
        // ends with download-failed instead of signature-invalid.
        ASSERT_TRUE(check);
        EXPECT_FALSE(check->ok);
        EXPECT_EQ(check->code, HubErrorCode::SignatureInvalid);
        EXPECT_EQ(localize(check->message.value(), kLocaleZhCN), c.zh);
        EXPECT_EQ(check->metadata, (Json{{"signatureAlgorithm", "ed25519"}}));
    }
}

TEST(CreateDownloadTask, QueuesOnceWhileATaskOfTheToolIsActive) {
    ManualLoop loop;
    SeededRandom random(3);
    ToolManifest manifest = manifestWith({});
    HubRuntimeState first =
        createDownloadTask(HubRuntimeState{}, manifest, TaskKind::Install, "task-1", loop, random);
    ASSERT_EQ(first.downloadTasks.size(), 1u);
    const DownloadTask& task = first.downloadTasks[0];
    EXPECT_EQ(task.status, TaskStatusKind::Queued);
    EXPECT_EQ(task.packageUrl, "https://example.test/batch_rename.zip");
    EXPECT_EQ(task.sizeBytes, static_cast<double>(kBody.size()));
    // Two retries after the first attempt, which is where the three requests of the failing run
    // further down come from.
    EXPECT_EQ(task.maxRetries, 2);
    EXPECT_EQ(task.createdAt, task.updatedAt);
    EXPECT_EQ(lifecycleStateFor(first.lifecycleStates, manifest).status,
              ToolStatusKind::Downloading);
    EXPECT_TRUE(hasActiveTask(first, "batch_rename"));
    EXPECT_FALSE(hasActiveTask(first, "other"));

    // The second call differs in kind and id and still returns the state unchanged: no second
    // task, no log entry, no new lifecycle state. What counts is that the tool has a task that has
    // not ended.
    HubRuntimeState second =
        createDownloadTask(first, manifest, TaskKind::Update, "task-2", loop, random);
    EXPECT_EQ(second, first);

    // Works on a copy with the status set by hand, so that nothing but the ended task differs from
    // the refused call above. The old task stays in the list beside the new one, hence two.
    HubRuntimeState ended = first;
    ended.downloadTasks[0].status = TaskStatusKind::Failed;
    EXPECT_EQ(createDownloadTask(ended, manifest, TaskKind::Update, "task-3", loop, random)
                  .downloadTasks.size(),
              2u);
}

// ---------------------------------------------------------------------------------------
// Whole runs

TEST(Run, InstallsThroughEveryStepAndPlacesTheExecutable) {
    Rig rig;
    ToolManifest manifest = manifestWith({});
    // Three chunks of the 33-byte body, 11 bytes each. The first gives 11 of 33, or 33 percent,
    // the only progress figure above 0 that this run shows.
    rig.http.script = {ScriptedAnswer::ok(kBody, 3)};
    std::string id = rig.start(manifest);

    EXPECT_EQ(rig.outcome, RunOutcome::Completed);
    ASSERT_EQ(rig.http.requests.size(), 1u);
    EXPECT_EQ(rig.http.requests[0].url, "https://example.test/batch_rename.zip");

    std::string digest = sha256Hex(kBody);
    // The whole log of a successful run, in order. Other tests rely on its length and positions:
    // six entries, the signature result at index 4, and index 6 as the first entry of a following
    // run.
    std::vector<Row> expected = {
        {"install", "started", "Batch Rename was added to the install queue", queuedMeta()},
        {"download", "started", "Batch Rename is downloading", attemptMeta(0)},
        {"security", "started", "Batch Rename is checking the package", Json::object()},
        {"security", "succeeded", "Batch Rename package check passed", Json{{"sha256", digest}}},
        {"security", "succeeded", "Batch Rename security check passed",
         Json{{"signatureAlgorithm", "ed25519"}, {"signaturePolicy", "strict"}}},
        {"install", "succeeded", "Batch Rename install completed", queuedMeta()},
    };
    EXPECT_EQ(rig.rows(), expected);
    // The back of the log is its oldest entry, the one for queueing.
    EXPECT_EQ(localize(rig.state.auditLogs.back().message, kLocaleZhCN),
              "批量重命名 已加入安装队列");
    // Every entry must carry the task's id, including the one written when the task was queued,
    // before the run began.
    for (const AuditLogEntry& entry : rig.state.auditLogs) {
        EXPECT_EQ(entry.taskId, id);
    }

    const DownloadTask& task = rig.task();
    EXPECT_EQ(task.status, TaskStatusKind::Completed);
    EXPECT_EQ(task.progressPercent, 100);
    EXPECT_EQ(task.downloadedBytes, static_cast<double>(kBody.size()));
    EXPECT_EQ(task.security, (SecurityChecks{CheckState::Passed, CheckState::Passed}));
    EXPECT_EQ(task.completedAt, task.updatedAt);
    EXPECT_FALSE(task.errorMessage);

    ToolLifecycleState tool = rig.tool(manifest);
    EXPECT_EQ(tool.status, ToolStatusKind::Installed);
    EXPECT_EQ(tool.installedVersion, "1.2.0");
    EXPECT_EQ(tool.security, (SecurityChecks{CheckState::Passed, CheckState::Passed}));

    // The task statuses the run went through, and progress below 100 until the body was in
    // (the chunks come at one instant: the first shows, the others wait for the next progress
    // step, which the body's arrival supersedes).
    std::vector<std::string> statuses;
    std::vector<int> percents;
    // Collapses neighbouring equal statuses, since several steps may happen within one status,
    // while percentages are gathered for each downloading step. The 0 comes from the start of the
    // attempt and the 33 from the first chunk.
    for (const HubRuntimeState& step : rig.history) {
        const DownloadTask& t = step.downloadTasks.front();
        if (statuses.empty() || statuses.back() != t.status.text()) {
            statuses.emplace_back(t.status.text());
        }
        if (t.status == TaskStatusKind::Downloading) {
            percents.push_back(t.progressPercent);
        }
    }
    EXPECT_EQ(statuses,
              (std::vector<std::string>{"downloading", "verifyingSha256", "verifyingSignature",
                                        "installing", "completed"}));
    EXPECT_EQ(percents, (std::vector<int>{0, 33}));

    std::ifstream placed(rig.placed(), std::ios::binary);
    std::string contents((std::istreambuf_iterator<char>(placed)), {});
    EXPECT_EQ(contents, kBody);
    // The file was written from downloaded bytes, which carry no mode, so the pipeline must set
    // the executable bits itself. The mask drops the file type bits from st_mode.
    struct stat info {};
    ASSERT_EQ(::stat(rig.placed().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    // The download itself is gone.
    EXPECT_TRUE(std::filesystem::is_empty(rig.data.path() / "downloads"));
}

// Seven entries: one for queueing, three attempts, two announcements of a retry and the final
// failure. A failed attempt that will be repeated is logged as "started" at Info level; only the
// last one is "failed" and an Error.
TEST(Run, ThreeErrorAnswersGiveSevenEntriesAndAFailedTask) {
    Rig rig;
    ToolManifest manifest = manifestWith({});
    rig.http.script = {ScriptedAnswer::error(404), ScriptedAnswer::error(404),
                       ScriptedAnswer::error(404)};
    rig.start(manifest);

    EXPECT_EQ(rig.outcome, RunOutcome::Failed);
    EXPECT_EQ(rig.http.requests.size(), 3u);
    Json http404{{"error", "HTTP 404"}};
    auto retryMeta = [&](int n) { return Json{{"error", "HTTP 404"}, {"retryCount", n}}; };
    std::vector<Row> expected = {
        {"install", "started", "Batch Rename was added to the install queue", queuedMeta()},
        {"download", "started", "Batch Rename is downloading", attemptMeta(0)},
        {"download", "started", "Batch Rename download failed; preparing retry 1", retryMeta(1)},
        {"download", "started", "Batch Rename is downloading", attemptMeta(1)},
        {"download", "started", "Batch Rename download failed; preparing retry 2", retryMeta(2)},
        {"download", "started", "Batch Rename is downloading", attemptMeta(2)},
        {"download", "failed",
         "Real package download failed; the Hub will retry according to its retry policy.",
         Json{{"error", "HTTP 404"}, {"errorCode", "download-failed"}}},
    };
    EXPECT_EQ(rig.rows(), expected);
    EXPECT_EQ(rig.state.auditLogs.front().level, LogLevel::Error);
    // The second newest entry, the start of the third attempt.
    EXPECT_EQ(rig.state.auditLogs[1].level, LogLevel::Info);
    EXPECT_EQ(rig.task().status, TaskStatusKind::Failed);
    EXPECT_EQ(rig.task().retryCount, 2);
    EXPECT_EQ(rig.tool(manifest).status, ToolStatusKind::Failed);
    EXPECT_FALSE(std::filesystem::exists(rig.placed()));
}

// A refused connection is retried just like an HTTP error status. The task completes, yet keeps
// its retry count and the message of the failed attempt, so an error message on a task does not by
// itself mean that it failed.
TEST(Run, OneFailureThenSuccessCompletesWithTheFirstErrorKept) {
    Rig rig;
    ToolManifest manifest = manifestWith({});
    rig.http.script = {ScriptedAnswer::refused(), ScriptedAnswer::ok(kBody)};
    rig.start(manifest);

    EXPECT_EQ(rig.outcome, RunOutcome::Completed);
    EXPECT_EQ(rig.task().status, TaskStatusKind::Completed);
    EXPECT_EQ(rig.task().retryCount, 1);
    ASSERT_TRUE(rig.task().errorMessage);
    EXPECT_EQ(localize(*rig.task().errorMessage, kLocaleZhCN),
              "真实包下载失败，Hub 将按重试策略重新尝试。");
    // Index 2 follows the queueing and the first "is downloading" entry, so it is the announcement
    // of the retry.
    std::vector<Row> rows = rig.rows();
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[2].metadata, (Json{{"error", "Connection refused"}, {"retryCount", 1}}));
}

// Package texts in each form the pipeline accepts: the run completes and the signature entry
// names the algorithm that checked it.
struct AcceptCase {
    std::string name;
    std::function<void(Rig&, PackageFields&)> arrange;
    std::string algorithm;
};

// GoogleTest calls this to describe the parameter; a struct holding a std::function would
// otherwise be printed as bytes.
void PrintTo(const AcceptCase& accepted, std::ostream* out) {
    *out << accepted.name;
}

class RunAccepts : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(RunAccepts, CompletesTheInstall) {
    const AcceptCase& c = GetParam();
    Rig rig;
    PackageFields fields;
    c.arrange(rig, fields);
    rig.http.script = {ScriptedAnswer::ok(kBody)};
    rig.start(manifestWith(fields));
    EXPECT_EQ(rig.outcome, RunOutcome::Completed);
    std::vector<Row> rows = rig.rows();
    // Stops here if the count is wrong, because index 4 is read next.
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[4].metadata,
              (Json{{"signatureAlgorithm", c.algorithm}, {"signaturePolicy", "strict"}}));
    EXPECT_TRUE(std::filesystem::exists(rig.placed()));
}

// Raw signature bytes over the default body; each case then chooses its own text form.
std::string ed25519Signature() {
    return crypto::sign(SignatureScheme::Ed25519, keys().privatePem, kBody).value();
}

INSTANTIATE_TEST_SUITE_P(
    Variants, RunAccepts,
    ::testing::Values(
        AcceptCase{"DigestInUpperCaseWithWhiteSpace",
                   [](Rig&, PackageFields& f) {
                       std::string upper = sha256Hex(kBody);
                       for (char& c : upper) {
                           // The cast to unsigned char is needed because std::toupper is undefined
                           // for negative values, which a plain char can have.
                           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                       }
                       f.sha256 = "  " + upper + "\n";
                   },
                   "ed25519"},
        AcceptCase{"SignatureInHex",
                   [](Rig&, PackageFields& f) { f.signature = hexEncode(ed25519Signature()); },
                   "ed25519"},
        AcceptCase{"SignatureInPrefixedBase64",
                   [](Rig&, PackageFields& f) {
                       f.signature = "base64:" + base64Encode(ed25519Signature());
                   },
                   "ed25519"},
        AcceptCase{"SignatureInBase64WithWhiteSpace",
                   [](Rig&, PackageFields& f) {
                       f.signature = " " + base64Encode(ed25519Signature()) + "\n";
                   },
                   "ed25519"},
        AcceptCase{"SignatureInBase64WithoutPadding",
                   [](Rig&, PackageFields& f) {
                       // An Ed25519 signature has 64 bytes, 21 groups of three and one byte over,
                       // so its Base64 text has 88 characters and ends in exactly two "=". Cutting
                       // two characters removes the padding and no data.
                       std::string text = base64Encode(ed25519Signature());
                       f.signature = text.substr(0, text.size() - 2);
                   },
                   "ed25519"},
        AcceptCase{
            "RsaPssSignatureWithAnRsaKey",
            [](Rig& r, PackageFields& f) {
                // Key, algorithm name and signature have to change together. With the key alone
                // changed the run ends as in the KeyOfAnotherAlgorithm case below.
                const Keys& rsa = keys(SignatureScheme::RsaPssSha256);
                r.trustedKey = rsa.publicPem;
                f.algorithm = "rsa-pss-sha256";
                f.signature =
                    "base64:" +
                    base64Encode(
                        crypto::sign(SignatureScheme::RsaPssSha256, rsa.privatePem, kBody).value());
            },
            "rsa-pss-sha256"}),
    [](const ::testing::TestParamInfo<AcceptCase>& accepted) { return accepted.param.name; });

// Failures that end the task at once, after one request.
struct StopCase {
    std::string name;
    std::function<void(Rig&, PackageFields&)> arrange;
    ScriptedAnswer answer;
    std::string code;
    std::string category;
    std::string zh;
    SecurityChecks security;
    Json metadata;  // without errorCode; null: not compared
};

void PrintTo(const StopCase& stop, std::ostream* out) {
    *out << stop.name;
}

class RunStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(RunStops, EndsTheTaskWithoutRetry) {
    const StopCase& c = GetParam();
    Rig rig;
    PackageFields fields;
    c.arrange(rig, fields);
    ToolManifest manifest = manifestWith(fields);
    // Two good answers wait behind the first. Should the pipeline retry by mistake, the run would
    // go on to use them, and the outcome and the request count would both show it.
    rig.http.script = {c.answer, ScriptedAnswer::ok(kBody), ScriptedAnswer::ok(kBody)};
    rig.start(manifest);

    EXPECT_EQ(rig.outcome, RunOutcome::Failed);
    EXPECT_EQ(rig.http.requests.size(), 1u);
    EXPECT_EQ(rig.task().status, TaskStatusKind::Failed);
    EXPECT_EQ(rig.task().retryCount, 0);
    EXPECT_EQ(localize(rig.task().errorMessage.value(), kLocaleZhCN), c.zh);
    EXPECT_EQ(rig.task().security, c.security);
    ToolLifecycleState tool = rig.tool(manifest);
    EXPECT_EQ(tool.status, ToolStatusKind::Failed);
    EXPECT_EQ(tool.security, c.security);

    // The failure is the last thing logged, so it stands at the front.
    const AuditLogEntry& failed = rig.state.auditLogs.front();
    EXPECT_EQ(failed.category.text(), c.category);
    EXPECT_EQ(failed.status, LogStatusKind::Failed);
    EXPECT_EQ(failed.level, LogLevel::Error);
    EXPECT_EQ(localize(failed.message, kLocaleZhCN), c.zh);
    ASSERT_TRUE(failed.metadata);
    EXPECT_EQ(failed.metadata->at("errorCode"), c.code);
    // Null stands for error texts that the table does not pin down. The code is compared on its
    // own above and erased from a copy here, so the table need not repeat it in the metadata.
    if (!c.metadata.is_null()) {
        Json withoutCode = *failed.metadata;
        withoutCode.erase("errorCode");
        EXPECT_EQ(withoutCode, c.metadata);
    }
    // A digest that matched is logged before the failure (the missing trusted key, say, is
    // found at the signature step only).
    std::vector<Row> rows = rig.rows();
    bool digestLogged = std::any_of(rows.begin(), rows.end(), [](const Row& row) {
        return row.en == "Batch Rename package check passed";
    });
    // Compares in both directions: the entry must be there when the digest matched and must be
    // missing when it did not or was never checked.
    EXPECT_EQ(digestLogged, c.security.sha256 == CheckState::Passed);
    EXPECT_FALSE(std::filesystem::exists(rig.placed()));
    // Only the bytes of a transfer that broke off are kept (for the next attempt); a complete
    // package that failed its checks goes.
    EXPECT_EQ(partialDownloadTools(rig.data.path()), c.name == "BodyBreaksOff"
                                                         ? std::vector<std::string>{"batch_rename"}
                                                         : std::vector<std::string>{});
    // The folder may still hold the `partial` entry, but no other leftovers. The iterator throws
    // if `downloads` does not exist, so each case must have got as far as creating it.
    for (const auto& entry : std::filesystem::directory_iterator(rig.data.path() / "downloads")) {
        EXPECT_EQ(entry.path().filename(), "partial") << entry.path();
    }
}

// The digest comes first and the signature second. A check that was not reached stays Pending, so
// a wrong digest leaves the signature Pending, and a Failed signature implies a Passed digest.
const SecurityChecks kShaFailed{CheckState::Failed, CheckState::Pending};
const SecurityChecks kSignatureFailed{CheckState::Passed, CheckState::Failed};
const SecurityChecks kBothPassed{CheckState::Passed, CheckState::Passed};
const SecurityChecks kNonePassed{CheckState::Pending, CheckState::Pending};
const std::string kGeneric = "远程下载或校验流程异常，操作已停止。";

INSTANTIATE_TEST_SUITE_P(
    Failures, RunStops,
    ::testing::Values(
        StopCase{
            "DigestDiffers", [](Rig&, PackageFields& f) { f.sha256 = std::string(64, 'a'); },
            ScriptedAnswer::ok(kBody), "sha256-mismatch", "security",
            "安装包检查未通过，已停止安装。", kShaFailed,
            Json{{"actualSha256", sha256Hex(kBody)}, {"expectedSha256", std::string(64, 'a')}}},
        StopCase{"EmptySignature", [](Rig&, PackageFields& f) { f.signature = " "; },
                 ScriptedAnswer::ok(kBody), "signature-invalid", "security",
                 "安装包安全信息不完整，已停止安装。", kSignatureFailed,
                 Json{{"signatureAlgorithm", "ed25519"}}},
        StopCase{"NoTrustedKey", [](Rig& r, PackageFields&) { r.trustedKey = ""; },
                 ScriptedAnswer::ok(kBody), "signature-invalid", "security",
                 "安装包安全检查暂不可用，已停止安装。", kSignatureFailed,
                 Json{{"signatureAlgorithm", "ed25519"}}},
        StopCase{
            "SignatureOfOtherBytes",
            [](Rig&, PackageFields& f) {
                // A well-formed signature by the right key over different bytes: it decodes and is
                // checked, and the check says no. That gives signature-invalid, whereas the next
                // two cases cannot complete the check and end in the generic download failure with
                // the signature still Pending.
                f.signature = hexEncode(
                    crypto::sign(SignatureScheme::Ed25519, keys().privatePem, "other").value());
            },
            ScriptedAnswer::ok(kBody), "signature-invalid", "security",
            "安装包安全检查未通过，已停止安装。", kSignatureFailed,
            Json{{"signatureAlgorithm", "ed25519"}}},
        StopCase{"UndecodableSignature", [](Rig&, PackageFields& f) { f.signature = "*not*"; },
                 ScriptedAnswer::ok(kBody), "download-failed", "download", kGeneric,
                 SecurityChecks{CheckState::Passed, CheckState::Pending}, Json()},
        StopCase{"KeyOfAnotherAlgorithm",
                 [](Rig& r, PackageFields&) {
                     // The manifest still names ed25519, so the key does not fit the algorithm and
                     // the check cannot be carried out.
                     r.trustedKey = keys(SignatureScheme::RsaPssSha256).publicPem;
                 },
                 ScriptedAnswer::ok(kBody), "download-failed", "download", kGeneric,
                 SecurityChecks{CheckState::Passed, CheckState::Pending}, Json()},
        StopCase{"BodyBreaksOff", [](Rig&, PackageFields&) {}, ScriptedAnswer::cut(kBody, 10),
                 "download-failed", "download", kGeneric, kNonePassed,
                 Json{{"error", "transfer closed with outstanding read data remaining"}}},
        StopCase{"PackageCannotBePlaced",
                 [](Rig& r, PackageFields&) {
                     // A file where the tool's folder must go.
                     std::filesystem::create_directories(r.data.path() / "installed-tools");
                     // A plain file blocks the path where a directory is needed. Both checks have
                     // passed by then, so this failure belongs to the placing step alone.
                     std::ofstream(r.data.path() / "installed-tools" / "batch_rename") << "x";
                 },
                 ScriptedAnswer::ok(kBody), "download-failed", "download",
                 "安装包无法放置到工具目录，已停止安装。", kBothPassed, Json()}),
    [](const ::testing::TestParamInfo<StopCase>& stop) { return stop.param.name; });

TEST(Run, FailedUpdateKeepsTheInstalledVersionAndItsFiles) {
    Rig rig;
    rig.http.script = {ScriptedAnswer::ok(kBody)};
    rig.start(manifestWith({}));
    ASSERT_EQ(rig.outcome, RunOutcome::Completed);

    PackageFields next;
    next.version = "1.3.0";
    next.body = "#!/bin/sh\necho version 1.3.0\n";
    // Has to be set along with the body, since the default is the length of kBody.
    next.sizeBytes = static_cast<double>(next.body.size());
    next.sha256 = std::string(64, '0');  // the update's digest is wrong
    ToolManifest update = manifestWith(next);
    // Without the reset, the Completed of the first run would still stand here if the second one
    // never reported an end.
    rig.outcome.reset();
    rig.http.script = {ScriptedAnswer::ok(next.body)};
    rig.start(update, TaskKind::Update);

    EXPECT_EQ(rig.outcome, RunOutcome::Failed);
    EXPECT_EQ(rig.state.downloadTasks.size(), 2u);
    EXPECT_EQ(rig.rows().front().category, "install");
    // The first run logged six entries, 0 to 5, so index 6 is where the update begins.
    EXPECT_EQ(rig.rows()[6], (Row{"update", "started", "Batch Rename was added to the update queue",
                                  queuedMeta("1.3.0")}));
    ToolLifecycleState tool = rig.tool(update);
    EXPECT_EQ(tool.status, ToolStatusKind::Failed);
    // The failed update raises the latest version to 1.3.0 but leaves the installed one, and the
    // file checked below still holds the old body: nothing is replaced before the checks have
    // passed.
    EXPECT_EQ(tool.installedVersion, "1.2.0");
    EXPECT_EQ(tool.latestVersion, "1.3.0");
    std::ifstream placed(rig.placed(), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(placed)), {}), kBody);
}

// The counterpart of the test before: same new version and body, but with the digest left to
// follow the body, so the checks pass and the files are exchanged.
TEST(Run, SuccessfulUpdateReplacesTheFiles) {
    Rig rig;
    rig.http.script = {ScriptedAnswer::ok(kBody)};
    rig.start(manifestWith({}));

    PackageFields next;
    next.version = "1.3.0";
    next.body = "#!/bin/sh\necho version 1.3.0\n";
    next.sizeBytes = static_cast<double>(next.body.size());
    ToolManifest update = manifestWith(next);
    rig.http.script = {ScriptedAnswer::ok(next.body)};
    rig.start(update, TaskKind::Update);

    EXPECT_EQ(rig.outcome, RunOutcome::Completed);
    EXPECT_EQ(rig.rows().back().en, "Batch Rename update completed");
    EXPECT_EQ(rig.tool(update).installedVersion, "1.3.0");
    std::ifstream placed(rig.placed(), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(placed)), {}), next.body);
    // The replaced version is kept beside `current`, with its own receipt, and nothing else
    // is left in the tool's folder.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(
             rig.data.path() / "installed-tools" / "batch_rename")) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"current", "previous"}));
    std::optional<KeptVersion> kept = readKeptVersion(rig.data.path(), "batch_rename");
    ASSERT_TRUE(kept);
    // The receipt must be that of the version that was replaced, not of the one just installed.
    EXPECT_EQ(kept->receipt.version, "1.2.0");
}

// An HTTP client whose one answer the test delivers piece by piece, moving the clock between.
class HeldHttpClient final : public HttpClient {
public:
    // Keeps only the handlers of the latest request and gives the same id each time, which is
    // enough for a test with a single request. Nothing is delivered until the test calls chunk or
    // finish.
    HttpRequestId start(HttpRequest, HttpHandlers handlers) override {
        m_handlers = std::move(handlers);
        return 1;
    }
    void cancel(HttpRequestId) override {}

    // Adds the piece to the total first, because both handlers expect the count including the
    // piece just handed over. The total size is reported as unknown, so a percentage can come only
    // from the declared size. ASSERT_TRUE needs a function returning void and leaves only this
    // function, not the calling test.
    void chunk(std::string_view piece) {
        m_received += piece.size();
        ASSERT_TRUE(m_handlers.onChunk(m_head, piece, m_received).ok());
        m_handlers.onProgress(HttpProgress{m_received, std::nullopt});
    }
    void finish() {
        // As a client does: the consumer of the chunks goes before the outcome.
        m_handlers.onChunk = nullptr;
        HttpResponse response;
        response.head = m_head;
        response.bodyBytes = m_received;
        m_handlers.onDone(std::move(response));
    }

private:
    HttpHandlers m_handlers;
    // A successful status from the start, so that the pieces are taken as the package's body and
    // not as an error answer.
    HttpResponseHead m_head = [] {
        HttpResponseHead head;
        head.status = 200;
        return head;
    }();
    std::uint64_t m_received = 0;
};

// A count is shown at once if no step is pending; later ones are held until the interval is over,
// and then only the newest is shown. With 1000 bytes in pieces of 100, the held count of 200 never
// reaches the state, because 300 has replaced it by the time the step is due.
TEST(Run, ProgressReachesTheStateAtMostOncePerStepIntervalWithTheLatestCount) {
    const std::string body(1000, 'x');
    PackageFields fields;
    fields.body = body;
    fields.sizeBytes = static_cast<double>(body.size());
    Rig rig;
    HeldHttpClient held;
    rig.client = &held;
    // Returns with the request open, as the held client has not answered yet.
    rig.start(manifestWith(fields));
    auto bytes = [&rig] { return rig.task().downloadedBytes; };
    const auto step = kProgressStepInterval;
    const auto tenth = step / 10;

    held.chunk(body.substr(0, 100));
    EXPECT_EQ(bytes(), 100) << "the first count shows at once";
    rig.loop.advance(tenth);
    held.chunk(body.substr(100, 100));
    held.chunk(body.substr(200, 100));
    EXPECT_EQ(bytes(), 100) << "counts within a step wait";
    // Together with the tenth already passed this makes exactly one interval since the first count
    // was shown.
    rig.loop.advance(step - tenth);
    EXPECT_EQ(bytes(), 300) << "the latest count shows when the step is due";
    // Long enough for the step to run out with nothing new to show, after which the next count
    // need not wait.
    rig.loop.advance(2 * step);
    held.chunk(body.substr(300, 100));
    EXPECT_EQ(bytes(), 400) << "a count after a quiet step shows at once";
    // All 1000 bytes are in now, but this count falls within the step opened by the 400 and has to
    // wait. Finishing overtakes it, and the completed package sets the count to 1000.
    held.chunk(body.substr(400, 600));
    EXPECT_EQ(bytes(), 400);
    held.finish();
    rig.loop.runPending();
    EXPECT_EQ(rig.outcome, RunOutcome::Completed);
    EXPECT_EQ(bytes(), 1000);
    // Taken before the clock moves. A progress timer left running after the end would fire during
    // the advance and add a step to the history.
    const std::size_t steps = rig.history.size();
    rig.loop.advance(2 * step);
    EXPECT_EQ(rig.history.size(), steps) << "no progress step after the package was in";
    EXPECT_EQ(rig.task().status, TaskStatusKind::Completed);
}

TEST(Run, DeclaredSizeZeroShowsNoProgressUntilTheBodyIsIn) {
    // A declared size of 0 admits only an empty body (a larger one is refused: see
    // Run.ABodyLargerThanDeclaredIsRefused).
    Rig rig;
    PackageFields fields;
    fields.body = "";
    fields.sizeBytes = 0;
    rig.http.script = {ScriptedAnswer::ok("", 4)};
    rig.start(manifestWith(fields));
    ASSERT_EQ(rig.outcome, RunOutcome::Completed);
    for (const HubRuntimeState& step : rig.history) {
        const DownloadTask& task = step.downloadTasks.front();
        // With a size of 0 no share can be worked out, so it stays 0 while downloading and jumps
        // to 100 with the first status after it.
        if (task.status == TaskStatusKind::Downloading) {
            EXPECT_EQ(task.progressPercent, 0);
        } else {
            EXPECT_EQ(task.progressPercent, 100);
        }
    }
}

TEST(Run, ABodyLargerThanDeclaredIsRefused) {
    // The digest and signature are the larger body's own: only the declared size stands in
    // the way of an endless or swollen package.
    const std::string larger = kBody + "# one line more than declared\n";
    struct Case {
        const char* name;
        double declared;
        std::size_t chunks;
        bool completes;
    };
    // The larger body has 63 bytes and kBody 33. Declared sizes of 63, 62, 33, 0 and 62.5 cover
    // the exact fit, one byte too many, a limit crossed midway through several chunks, no
    // allowance at all and a fraction, where 62.5 does not admit the 63rd byte.
    const Case cases[] = {
        {"exactly the declared size", static_cast<double>(larger.size()), 3, true},
        {"one byte over, in one chunk", static_cast<double>(larger.size() - 1), 1, false},
        {"over in the last of many chunks", static_cast<double>(kBody.size()), 8, false},
        {"a declared size of 0", 0, 2, false},
        {"a fractional declared size counts whole bytes", larger.size() - 0.5, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        PackageFields fields;
        fields.body = larger;
        fields.sizeBytes = c.declared;
        ToolManifest manifest = manifestWith(fields);
        // The spare answer would let a mistaken retry go ahead, which the request count would then
        // reveal.
        rig.http.script = {ScriptedAnswer::ok(larger, c.chunks), ScriptedAnswer::ok(larger)};
        rig.start(manifest);
        ASSERT_EQ(rig.http.requests.size(), 1u) << "a refusal is not retried";
        EXPECT_FALSE(rig.http.requests[0].decodeContent) << "packages are never expanded";
        if (c.completes) {
            EXPECT_EQ(rig.outcome, RunOutcome::Completed);
            continue;
        }
        EXPECT_EQ(rig.outcome, RunOutcome::Failed);
        EXPECT_EQ(rig.task().status, TaskStatusKind::Failed);
        EXPECT_EQ(localize(*rig.task().errorMessage, kLocaleEnUS),
                  "The remote download or verification flow failed, so the operation stopped.");
        std::vector<Row> rows = rig.rows();
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back().category, "download");
        // The expected text is built with the pipeline's own cap function, so the limit named in
        // the log must be the one derived from the declared size.
        EXPECT_EQ(rows.back().metadata,
                  (Json{{"error", packageTooLargeText(packageByteCap(c.declared))},
                        {"errorCode", "download-failed"}}));
        EXPECT_FALSE(std::filesystem::exists(rig.placed()));
        // Differs from a transfer that breaks off, whose bytes stay for the next attempt: more of
        // an oversized body could not make it acceptable.
        EXPECT_TRUE(std::filesystem::is_empty(rig.data.path() / "downloads"))
            << "the refused body is not kept";
    }
}

// Calls the step functions directly, without a run. Each must return an equal state when the task
// has ended or its id is unknown, so a late timer or answer can neither revive a failed task nor
// add to the log. The last call uses an id that was never queued.
TEST(Run, StepsOfAnEndedTaskChangeNothing) {
    ManualLoop loop;
    SeededRandom random(5);
    ToolManifest manifest = manifestWith({});
    HubRuntimeState state =
        createDownloadTask(HubRuntimeState{}, manifest, TaskKind::Install, "t", loop, random);
    state = failDownloadTask(state, manifest, "t", packageRequestError("HTTP 500"), loop, random);
    EXPECT_EQ(beginDownloadAttempt(state, manifest, "t", 1, loop, random), state);
    EXPECT_EQ(completeDownloadTask(state, manifest, TaskKind::Install, "t", loop, random), state);
    EXPECT_EQ(recordDownloadProgress(state, manifest, "missing", 3, loop), state);
}

}  // namespace
}  // namespace kl
