// Catalogue sync end to end: the real HTTP client against the devserver on loopback, for
// the success path and every failure row.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/catalogue_sync.h"
#include "platform/crypto.h"
#include "platform/http_curl.h"
#include "platform/manual_loop.h"
#include "platform/random.h"
#include "tests/core/test_manifests.h"
#include "tests/support/devserver_process.h"
#include "tests/support/file_bytes.h"

namespace kl {
namespace {

using ::testing::HasSubstr;

// The real client, counting the requests started through it.
class CountingHttpClient final : public HttpClient {
public:
    // Keeps only a reference, so the wrapped client must outlive this one. In the fixture below
    // `curl` is declared before `http`, which gives that order.
    explicit CountingHttpClient(HttpClient& inner) : m_inner(inner) {}

    // Counts the call before passing it on, so a request that fails later, or at once, is counted
    // too. The inner client's id is returned unchanged, which is why `cancel` can hand an id
    // straight through.
    HttpRequestId start(HttpRequest request, HttpHandlers handlers) override {
        ++started;
        return m_inner.start(std::move(request), std::move(handlers));
    }
    void cancel(HttpRequestId id) override { m_inner.cancel(id); }

    int started = 0;

private:
    HttpClient& m_inner;
};

// One devserver serves the whole suite, while loop, clients and ports are built anew for each
// test, so `http.started` begins at 0. The tests feed a starting state to `sync` or `syncWith` and
// compare the state that comes back.
class CatalogueSyncHttp : public ::testing::Test {
protected:
    // The process is started once and its ownership moved into a raw static pointer, because it
    // must live past this function. `TearDownTestSuite` is the matching delete.
    static void SetUpTestSuite() {
        auto started = test::DevServerProcess::start();
        ASSERT_TRUE(started) << started.error();
        s_server = std::move(started).value().release();
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }

    // Runs one sync from `initial` to its end and answers the state it left.
    CataloguePair sync(const std::string& address, CataloguePair initial = {}) {
        // The sync does not return a state. It hands a `CatalogueUpdater` to the callback, and
        // applying that to this local copy gives the new state. Both locals are captured by
        // reference, so the function stays here until the callback has run.
        CataloguePair state = std::move(initial);
        bool applied = false;
        // Only address and channel are given, so key, signature policy and known source keep the
        // defaults of the settings type. Tests that need those go through `syncWith`.
        syncCatalogue(ports, {address, "stable"}, [&](CatalogueUpdater update) {
            state = update(state);
            applied = true;
        });
        // An EXPECT and not an ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_TRUE(loop.runUntil([&] { return applied; })) << "the sync did not finish";
        return state;
    }

    // Runs one sync with full settings; what the state knows of the address goes in as the
    // sync's known source, as the hub's wiring does.
    CataloguePair syncWith(CatalogueSyncSettings settings, CataloguePair initial) {
        // Sources are looked up by the URL that is really requested, built from address and
        // channel, and not by the address in the settings.
        std::string requested = catalogueRequestUrl(settings.remoteManifestUrl, "stable");
        // The lookup points into `initial`, so the record has to be copied into the settings
        // before `initial` is moved from below. An address without a record leaves `knownSource`
        // as the caller set it.
        if (const CatalogueSource* known = findCatalogueSource(initial.sources, requested)) {
            settings.knownSource = *known;
        }
        CataloguePair state = std::move(initial);
        bool applied = false;
        syncCatalogue(ports, settings, [&](CatalogueUpdater update) {
            state = update(state);
            applied = true;
        });
        EXPECT_TRUE(loop.runUntil([&] { return applied; })) << "the sync did not finish";
        return state;
    }

    // A state with a stored tool, to see that failures leave it alone.
    static CataloguePair storedState() {
        // The tool is one that the demo catalogue also lists, with installed and latest version
        // equal. A successful sync therefore has something to merge with, and a failed one has
        // something it could damage. The audit log starts empty, so tests can count the entries a
        // sync adds.
        CataloguePair pair;
        ToolLifecycleState running;
        running.toolId = "batch-rename";
        running.status = ToolStatusKind::Running;
        running.latestVersion = "2.0.1";
        running.installedVersion = "2.0.1";
        pair.runtime.lifecycleStates = {running};
        return pair;
    }

    static test::DevServerProcess* s_server;
    // Order matters from here on: `curl` is built on `loop`, `http` wraps `curl`, and `ports`
    // refers to them all. Destruction runs the other way, so the loop goes last.
    ManualLoop loop;
    // A fixed seed gives the same sequence of numbers in each run.
    SeededRandom random{11};
    CurlHttpClient curl{loop};
    CountingHttpClient http{curl};
    CatalogueSyncPorts ports{loop, http, loop, random};
};

test::DevServerProcess* CatalogueSyncHttp::s_server = nullptr;

// The stored state knows batch-rename, the second tool in the list, as running at 2.0.1. After the
// sync the second lifecycle state reads "installed", while the first, for a tool that was not
// stored, reads "available". Two log entries are expected: the sync summary first, then the result
// of the update check.
TEST_F(CatalogueSyncHttp, DemoCatalogueSyncsIntoCatalogueStatesAndLog) {
    CataloguePair state = sync(s_server->catalogueUrl(), storedState());
    EXPECT_EQ(http.started, 1);
    std::vector<std::string> ids;
    for (const ToolManifest& manifest : state.catalogue) {
        ids.push_back(manifest.id);
    }
    EXPECT_THAT(ids, ::testing::ElementsAre("screenshot-ocr", "batch-rename", "receipt-parser"));
    // Fatal, because the next lines index into the vector. The same holds for the log size below.
    ASSERT_EQ(state.runtime.lifecycleStates.size(), 3u);
    EXPECT_EQ(state.runtime.lifecycleStates[1].status.text(), "installed");
    EXPECT_EQ(state.runtime.lifecycleStates[0].status.text(), "available");
    ASSERT_EQ(state.runtime.auditLogs.size(), 2u);
    EXPECT_EQ(localize(state.runtime.auditLogs[0].message, kLocaleZhCN),
              "工具列表已同步，发现 3 个工具");
    // Compares the whole object, so an extra or missing metadata key fails the test as well as a
    // wrong value.
    EXPECT_EQ(state.runtime.auditLogs[0].metadata,
              (Json{{"channel", "stable"}, {"manifestCount", 3}, {"sourceMode", "remote"}}));
    EXPECT_EQ(localize(state.runtime.auditLogs[1].message, kLocaleEnUS),
              "Tool list synced with no available updates");
}

// Asks the devserver for a made-up list of 1200 tools. With no stored state, each tool must get a
// lifecycle state of its own, and the log text must carry the same count.
TEST_F(CatalogueSyncHttp, GeneratedCatalogueOfManyTools) {
    CataloguePair state = sync(s_server->catalogueUrl("generate=1200"));
    EXPECT_EQ(state.catalogue.size(), 1200u);
    EXPECT_EQ(state.runtime.lifecycleStates.size(), 1200u);
    EXPECT_EQ(localize(state.runtime.auditLogs[0].message, kLocaleEnUS),
              "Tool list synced with 1200 tools");
}

TEST_F(CatalogueSyncHttp, EveryFailureLeavesOneLogEntryAndNothingElse) {
    // Port 0 means the helper found no usable port. Stopping here keeps that from looking like a
    // failure of the sync.
    int refusedPort = test::refusedLoopbackPort();
    ASSERT_NE(refusedPort, 0);
    struct Case {
        const char* name;
        std::string address;
        const char* englishText;
        std::function<void(const Json&)> checkMetadata;
    };
    // Builds a metadata check for one table row. The inner lambda holds the pointer by value
    // because it outlives this call; the fragments passed in are string literals, so the pointer
    // stays valid.
    auto hasError = [](const char* fragment) {
        return [fragment](const Json& metadata) {
            // Checked before the subscript, since a const Json can't add a missing key. A fatal
            // failure here leaves this lambda only, and the loop over the cases goes on.
            ASSERT_TRUE(metadata.contains("error"));
            EXPECT_THAT(metadata["error"].get<std::string>(), HasSubstr(fragment));
            EXPECT_EQ(metadata.size(), 1u);
        };
    };
    const char* noResponse = "Tool list sync failed. Check the network connection and try again.";
    const char* generic =
        "The remote download or verification flow failed, so the operation stopped.";
    // The rows fall into three groups. Without an answer the user is told to check the network.
    // With an error status the text and the metadata carry the number. With a 200 whose body is
    // unusable the generic text appears, which is why a cut-off body is not reported like a
    // dropped connection. For the size row, the padding alone is 17000000 bytes, 222784 more than
    // the cap of 16 * 1024 * 1024 = 16777216.
    const Case cases[] = {
        {"connection dropped", s_server->catalogueUrl("drop"), noResponse, hasError("")},
        {"connection refused",
         "http://127.0.0.1:" + std::to_string(refusedPort) +
             "/kitelane/tools/stable/manifests.json",
         noResponse, hasError("")},
        {"503", s_server->catalogueUrl("status=503"),
         "The tool list is temporarily unavailable. Error 503.",
         [](const Json& metadata) {
             EXPECT_EQ(metadata, (Json{{"status", 503}}));
         }},
        {"404", s_server->catalogueUrl("status=404"),
         "The tool list is temporarily unavailable. Error 404.",
         [](const Json& metadata) {
             EXPECT_EQ(metadata, (Json{{"status", 404}}));
         }},
        {"not JSON", s_server->catalogueUrl("not-json"), generic, hasError("parse")},
        {"over 16 MiB", s_server->catalogueUrl("pad=17000000"), generic, hasError("16777216")},
        {"body cut off", s_server->catalogueUrl("cut-body"), generic, hasError("")},
    };
    for (const Case& c : cases) {
        // The cases share the same assertion lines, so a failure would not tell which row it came
        // from without this.
        SCOPED_TRACE(c.name);
        CataloguePair before = storedState();
        // `before` is passed by copy and stays intact for the comparisons below.
        CataloguePair after = sync(c.address, before);
        EXPECT_EQ(after.catalogue, before.catalogue);
        EXPECT_EQ(after.runtime.lifecycleStates, before.runtime.lifecycleStates);
        // The stored state has no log entries, so a size of 1 means that this sync wrote exactly
        // one.
        ASSERT_EQ(after.runtime.auditLogs.size(), 1u);
        const AuditLogEntry& entry = after.runtime.auditLogs[0];
        EXPECT_EQ(localize(entry.message, kLocaleEnUS), c.englishText);
        EXPECT_EQ(entry.status.text(), "failed");
        EXPECT_EQ(entry.level, LogLevel::Error);
        // The metadata is optional and is dereferenced on the next line, so its absence has to end
        // the test here.
        ASSERT_TRUE(entry.metadata.has_value());
        c.checkMetadata(*entry.metadata);
    }
}

// Compares the complete localized message. The failure table checks just the English text, so this
// is where the number in the Chinese one is covered.
TEST_F(CatalogueSyncHttp, FiveOhThreeCarriesItsNumberInBothTexts) {
    CataloguePair state = sync(s_server->catalogueUrl("status=503"));
    ASSERT_EQ(state.runtime.auditLogs.size(), 1u);
    EXPECT_EQ(state.runtime.auditLogs[0].message,
              LocalizedText::of("工具列表暂时不可用，错误码 503。",
                                "The tool list is temporarily unavailable. Error 503."));
}

// An address of nothing but blanks is refused before the client is asked, which the request count
// of 0 shows. The callback still runs, or `sync` would report that it did not finish. Unlike the
// failures in the table, this entry has no metadata at all.
TEST_F(CatalogueSyncHttp, BlankAddressSendsNoRequestAndLogsTheEmptyAddressFailure) {
    CataloguePair state = sync("   ");
    EXPECT_EQ(http.started, 0);
    ASSERT_EQ(state.runtime.auditLogs.size(), 1u);
    EXPECT_EQ(state.runtime.auditLogs[0].message,
              LocalizedText::of("工具列表地址为空，暂时无法同步。",
                                "The tool list address is empty, so sync cannot run."));
    EXPECT_FALSE(state.runtime.auditLogs[0].metadata.has_value());
}

#ifdef KL_DEMO_PUBLIC_KEY_FILE

// Every catalogue case through the real client against the devserver, which signs its
// catalogues with the demo key: what is accepted, what is refused with which error, and that
// a refusal leaves the shown catalogue and the record of the address as they were.
TEST_F(CatalogueSyncHttp, SignedCatalogueTable) {
    using Policy = CatalogueSignaturePolicy;
    // Read once for the whole table. An unreadable key file would make many rows fail in confusing
    // ways, so the test stops on it first.
    const std::string demoKey = testing::fileBytes(KL_DEMO_PUBLIC_KEY_FILE);
    ASSERT_FALSE(demoKey.empty());
    // A freshly made, well-formed Ed25519 public key that does not belong to the server's signing
    // key. The row using it must fail on the signature itself and not on a malformed key.
    const std::string otherKey =
        crypto::publicKeyPemOf(
            crypto::generatePrivateKeyPem(crypto::SignatureScheme::Ed25519).value())
            .value();
    // The demo catalogue's own generatedAt.
    const std::string published = "2026-06-01T08:00:00.000Z";
    // The address in these three records is filled in for each case in the loop, because the
    // requested URL contains the case's tag.
    const CatalogueSource neverSigned{"", "", ""};
    // Its newest time equals the demo catalogue's own. The unchanged demo list is then of the same
    // age and must be accepted, while the list dated a month earlier must be refused as stale.
    const CatalogueSource onceSigned{"", "2026-06-01T09:00:00.000Z", published};
    const CatalogueSource signedEarlier{"", "2026-05-01T09:00:00.000Z", "2026-05-01T08:00:00.000Z"};
    struct Case {
        const char* name;
        std::string faults;
        Policy policy;
        std::string key;
        // Without a value the state holds no record of the address at all, which is different from
        // a record that says it was never signed.
        std::optional<CatalogueSource> known;
        // "" accepted; else the refusal's error code.
        std::string refusal;
        // Accepted: the newest generatedAt recorded for the address ("" none recorded).
        std::string recordedNewest = {};
    };
    // `Required` refuses an unsigned list. `WhenOffered` takes one, unless the address has a
    // record of having been signed. A signature that is present but does not match is refused in
    // the rows for both policies where the hub has a key. Age counts against the recorded newest
    // time: older is stale, equal passes. The old unsigned list passes because its address has no
    // record to compare with.
    const Case cases[] = {
        {"signed, required", "", Policy::Required, demoKey, std::nullopt, "", published},
        {"signed, offered", "", Policy::WhenOffered, demoKey, std::nullopt, "", published},
        {"signed, newer than known", "", Policy::WhenOffered, demoKey, signedEarlier, "",
         published},
        {"unsigned, required", "unsigned", Policy::Required, demoKey, std::nullopt,
         "catalogue-signature-missing"},
        {"unsigned, offered, never signed", "unsigned", Policy::WhenOffered, demoKey, neverSigned,
         "", ""},
        {"unsigned, offered, once signed", "unsigned", Policy::WhenOffered, demoKey, onceSigned,
         "catalogue-signature-missing"},
        {"unsigned and older, offered, never signed", "unsigned,generated-at=2020-01-01T00:00:00Z",
         Policy::WhenOffered, demoKey, std::nullopt, "", ""},
        {"wrong key at the server", "sig-wrong-key", Policy::WhenOffered, demoKey, std::nullopt,
         "catalogue-signature-invalid"},
        {"hub trusts another key", "", Policy::Required, otherKey, std::nullopt,
         "catalogue-signature-invalid"},
        {"one flipped byte", "flip-byte", Policy::Required, demoKey, std::nullopt,
         "catalogue-signature-invalid"},
        {"signature of another document", "sig-stale", Policy::WhenOffered, demoKey, std::nullopt,
         "catalogue-signature-invalid"},
        {"signed but older than accepted", "generated-at=2026-05-01T00:00:00Z", Policy::Required,
         demoKey, onceSigned, "catalogue-stale"},
        {"signed, same age as accepted", "", Policy::Required, demoKey, onceSigned, "", published},
        {"no trusted key, required", "", Policy::Required, "", std::nullopt,
         "catalogue-signature-unavailable"},
        {"no trusted key, offered", "sig-wrong-key", Policy::WhenOffered, "", std::nullopt, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A distinct path per case, so counted faults start afresh.
        std::string faults = c.faults.empty() ? "tag=" : c.faults + ",tag=";
        // Turns the case name into a tag that is legal in the path. Each character that is not a
        // letter or digit becomes '-', so a comma in a name can't start another fault. "signed,
        // required" gives "tag=signed--required", and "one flipped byte" gives
        // "flip-byte,tag=one-flipped-byte".
        for (char ch : std::string(c.name)) {
            // The cast is needed because `std::isalnum` is undefined for negative char values.
            faults += std::isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '-';
        }
        std::string address = s_server->catalogueUrl(faults);
        std::string requested = catalogueRequestUrl(address, "stable");
        CataloguePair before = storedState();
        // The demo catalogue has no "kept-tool", so a list that was replaced can be told from one
        // that was kept. The earlier refusal serves the same end: it must be overwritten by a new
        // refusal or cleared by an accepted list.
        before.catalogue = {manifestFromJson(testing::validManifestJson("kept-tool")).value()};
        before.refusal = LocalizedText::of("更早的拒绝", "an earlier refusal");
        if (c.known) {
            // The table is const, so the address goes into a copy. It must equal the requested
            // URL, or `syncWith` would not find the record.
            CatalogueSource known = *c.known;
            known.address = requested;
            before.sources.entries = {known};
        }
        CataloguePair after = syncWith({address, "stable", c.key, c.policy}, before);
        ASSERT_FALSE(after.runtime.auditLogs.empty());
        const AuditLogEntry& entry = after.runtime.auditLogs[0];
        // A refusal may change two things, the log and the shown refusal. Catalogue, lifecycle
        // states and sources must equal those from before.
        if (!c.refusal.empty()) {
            EXPECT_EQ(after.catalogue, before.catalogue);
            EXPECT_EQ(after.runtime.lifecycleStates, before.runtime.lifecycleStates);
            EXPECT_EQ(after.sources, before.sources);
            ASSERT_EQ(after.runtime.auditLogs.size(), 1u);
            EXPECT_EQ(entry.status.text(), "failed");
            ASSERT_TRUE(entry.metadata.has_value());
            EXPECT_EQ(entry.metadata->value("errorCode", ""), c.refusal);
            EXPECT_THAT(localize(entry.message, kLocaleEnUS), HasSubstr("refused"));
            EXPECT_THAT(localize(entry.message, kLocaleZhCN), HasSubstr("拒绝"));
            EXPECT_EQ(after.refusal, entry.message) << "the window shows the newest refusal";
            continue;
        }
        EXPECT_EQ(entry.status.text(), "succeeded") << localize(entry.message, kLocaleEnUS);
        // The three demo tools have replaced the single kept one.
        EXPECT_EQ(after.catalogue.size(), 3u);
        EXPECT_FALSE(after.refusal.has_value()) << "an accepted list clears the refusal";
        // Points into `after.sources`, so it is valid as long as `after` is not changed.
        const CatalogueSource* recorded = findCatalogueSource(after.sources, requested);
        if (c.recordedNewest.empty()) {
            EXPECT_EQ(after.sources, before.sources) << "an unsigned list moves nothing";
        } else {
            ASSERT_NE(recorded, nullptr);
            EXPECT_EQ(recorded->newestGeneratedAt, c.recordedNewest);
            // Requires that a time was recorded, without fixing which.
            EXPECT_FALSE(recorded->signedSince.empty());
        }
    }
}

// A catalogue accepted signed, then served without its signature at the same address: the
// second answer is refused, and an older signed one after that too.
TEST_F(CatalogueSyncHttp, OnceSignedAlwaysSignedAndNeverBackwards) {
    const std::string demoKey = testing::fileBytes(KL_DEMO_PUBLIC_KEY_FILE);
    // The fault spares the first request, hits the second and is then used up. The three syncs
    // therefore see a signed, an unsigned and again a signed list at one unchanged address.
    std::string address = s_server->catalogueUrl("unsigned,skip=1,times=1,tag=once-signed");
    CatalogueSyncSettings settings{address, "stable", demoKey,
                                   CatalogueSignaturePolicy::WhenOffered};
    // Each sync starts from the state the one before it left, because the record that the address
    // was signed lives in that state. `syncWith` takes the settings by value, so the known source
    // it fills in does not stay behind in `settings`.
    CataloguePair first = syncWith(settings, storedState());
    ASSERT_EQ(first.catalogue.size(), 3u);
    ASSERT_EQ(first.sources.entries.size(), 1u);
    CataloguePair second = syncWith(settings, first);
    EXPECT_EQ(second.catalogue, first.catalogue);
    EXPECT_EQ(second.sources, first.sources);
    // Index 0 is the newest entry, in front of those carried over from the first sync.
    EXPECT_EQ(second.runtime.auditLogs[0].metadata->value("errorCode", ""),
              "catalogue-signature-missing");
    // The refusal left the first sync's record in place. The third list has the same age as that
    // record, so it is accepted.
    CataloguePair third = syncWith(settings, second);
    EXPECT_EQ(third.runtime.auditLogs[0].status.text(), "succeeded");
}

#endif

}  // namespace
}  // namespace kl
