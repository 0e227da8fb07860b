// Catalogue sync end to end: the real HTTP client against the devserver on loopback, for
// the success path and every failure row.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/catalogue_sync.h"
#include "platform/http_curl.h"
#include "platform/manual_loop.h"
#include "platform/random.h"
#include "tests/support/devserver_process.h"

namespace kl {
namespace {

using ::testing::HasSubstr;

// The real client, counting the requests started through it.
class CountingHttpClient final : public HttpClient {
public:
    explicit CountingHttpClient(HttpClient& inner) : m_inner(inner) {}

    HttpRequestId start(HttpRequest request, HttpHandlers handlers) override {
        ++started;
        return m_inner.start(std::move(request), std::move(handlers));
    }
    void cancel(HttpRequestId id) override { m_inner.cancel(id); }

    int started = 0;

private:
    HttpClient& m_inner;
};

class CatalogueSyncHttp : public ::testing::Test {
protected:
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
        CataloguePair state = std::move(initial);
        bool applied = false;
        syncCatalogue(ports, {address, "stable"}, [&](CatalogueUpdater update) {
            state = update(state);
            applied = true;
        });
        EXPECT_TRUE(loop.runUntil([&] { return applied; })) << "the sync did not finish";
        return state;
    }

    // A state with a stored tool, to see that failures leave it alone.
    static CataloguePair storedState() {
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
    ManualLoop loop;
    SeededRandom random{11};
    CurlHttpClient curl{loop};
    CountingHttpClient http{curl};
    CatalogueSyncPorts ports{loop, http, loop, random};
};

test::DevServerProcess* CatalogueSyncHttp::s_server = nullptr;

TEST_F(CatalogueSyncHttp, DemoCatalogueSyncsIntoCatalogueStatesAndLog) {
    CataloguePair state = sync(s_server->catalogueUrl(), storedState());
    EXPECT_EQ(http.started, 1);
    std::vector<std::string> ids;
    for (const ToolManifest& manifest : state.catalogue) {
        ids.push_back(manifest.id);
    }
    EXPECT_THAT(ids, ::testing::ElementsAre("screenshot-ocr", "batch-rename", "receipt-parser"));
    ASSERT_EQ(state.runtime.lifecycleStates.size(), 3u);
    EXPECT_EQ(state.runtime.lifecycleStates[1].status.text(), "installed");
    EXPECT_EQ(state.runtime.lifecycleStates[0].status.text(), "available");
    ASSERT_EQ(state.runtime.auditLogs.size(), 2u);
    EXPECT_EQ(localize(state.runtime.auditLogs[0].message, kLocaleZhCN),
              "工具列表已同步，发现 3 个工具");
    EXPECT_EQ(state.runtime.auditLogs[0].metadata,
              (Json{{"channel", "stable"}, {"manifestCount", 3}, {"sourceMode", "remote"}}));
    EXPECT_EQ(localize(state.runtime.auditLogs[1].message, kLocaleEnUS),
              "Tool list synced with no available updates");
}

TEST_F(CatalogueSyncHttp, GeneratedCatalogueOfManyTools) {
    CataloguePair state = sync(s_server->catalogueUrl("generate=1200"));
    EXPECT_EQ(state.catalogue.size(), 1200u);
    EXPECT_EQ(state.runtime.lifecycleStates.size(), 1200u);
    EXPECT_EQ(localize(state.runtime.auditLogs[0].message, kLocaleEnUS),
              "Tool list synced with 1200 tools");
}

TEST_F(CatalogueSyncHttp, EveryFailureLeavesOneLogEntryAndNothingElse) {
    int refusedPort = test::refusedLoopbackPort();
    ASSERT_NE(refusedPort, 0);
    struct Case {
        const char* name;
        std::string address;
        const char* englishText;
        std::function<void(const Json&)> checkMetadata;
    };
    auto hasError = [](const char* fragment) {
        return [fragment](const Json& metadata) {
            ASSERT_TRUE(metadata.contains("error"));
            EXPECT_THAT(metadata["error"].get<std::string>(), HasSubstr(fragment));
            EXPECT_EQ(metadata.size(), 1u);
        };
    };
    const char* noResponse = "Tool list sync failed. Check the network connection and try again.";
    const char* generic =
        "The remote download or verification flow failed, so the operation stopped.";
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
        SCOPED_TRACE(c.name);
        CataloguePair before = storedState();
        CataloguePair after = sync(c.address, before);
        EXPECT_EQ(after.catalogue, before.catalogue);
        EXPECT_EQ(after.runtime.lifecycleStates, before.runtime.lifecycleStates);
        ASSERT_EQ(after.runtime.auditLogs.size(), 1u);
        const AuditLogEntry& entry = after.runtime.auditLogs[0];
        EXPECT_EQ(localize(entry.message, kLocaleEnUS), c.englishText);
        EXPECT_EQ(entry.status.text(), "failed");
        EXPECT_EQ(entry.level, LogLevel::Error);
        ASSERT_TRUE(entry.metadata.has_value());
        c.checkMetadata(*entry.metadata);
    }
}

TEST_F(CatalogueSyncHttp, FiveOhThreeCarriesItsNumberInBothTexts) {
    CataloguePair state = sync(s_server->catalogueUrl("status=503"));
    ASSERT_EQ(state.runtime.auditLogs.size(), 1u);
    EXPECT_EQ(state.runtime.auditLogs[0].message,
              LocalizedText::of("工具列表暂时不可用，错误码 503。",
                                "The tool list is temporarily unavailable. Error 503."));
}

TEST_F(CatalogueSyncHttp, BlankAddressSendsNoRequestAndLogsTheEmptyAddressFailure) {
    CataloguePair state = sync("   ");
    EXPECT_EQ(http.started, 0);
    ASSERT_EQ(state.runtime.auditLogs.size(), 1u);
    EXPECT_EQ(state.runtime.auditLogs[0].message,
              LocalizedText::of("工具列表地址为空，暂时无法同步。",
                                "The tool list address is empty, so sync cannot run."));
    EXPECT_FALSE(state.runtime.auditLogs[0].metadata.has_value());
}

}  // namespace
}  // namespace kl
