// The devserver's fault selection (parsed from the path) and its catalogue routes.

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "devserver/catalog.h"
#include "devserver/faults.h"
#include "platform/http_curl.h"
#include "platform/manual_loop.h"
#include "tests/support/devserver_process.h"

namespace kl::devserver {
namespace {

using ::testing::HasSubstr;

// A path without the `/_fault/` prefix comes back whole with a default plan. Otherwise the segment
// after the prefix is taken as a comma-separated list, and the rest of the path keeps its leading
// slash. When nothing follows the list, as in `/_fault/drop`, the rest is "/".
TEST(FaultPath, ParsesFaultListsAndKeepsTheRestOfThePath) {
    struct Case {
        const char* path;
        const char* rest;
        bool faulted;
        FaultPlan plan;
    };
    // Each expected plan starts from the defaults and sets just the fields its path names.
    // Comparing whole plans therefore also catches a fault that sets a field it should leave
    // alone.
    FaultPlan status503;
    status503.status = 503;
    FaultPlan combined;
    combined.status = 404;
    combined.times = 2;
    combined.tag = "a1";
    // These faults take no value; naming one switches its field on. All seven are combined in a
    // single path, so a name mapped to the wrong field shows up as a difference.
    FaultPlan flags;
    flags.notJson = true;
    flags.stall = true;
    flags.stallBody = true;
    flags.cutBody = true;
    flags.drop = true;
    flags.endless = true;
    flags.redirectLoop = true;
    FaultPlan sized;
    sized.generate = 5000;
    sized.padBytes = 17;
    FaultPlan windowed;
    windowed.slowBodyMs = 3000;
    windowed.skip = 1;
    windowed.times = 2;
    // `offer-version` may be repeated and its entries are kept in the order of the path. The '~'
    // parts id from version, so dots and hyphens, as in 2.0.0-rc.1, stay within the version.
    windowed.offerVersion = {{"ocr", "1.1.0"}, {"rename", "2.0.0-rc.1"}};
    const Case cases[] = {
        {"/kitelane/tools/stable/manifests.json",
         "/kitelane/tools/stable/manifests.json",
         false,
         {}},
        {"/_fault/status=503/kitelane/tools/stable/manifests.json",
         "/kitelane/tools/stable/manifests.json", true, status503},
        {"/_fault/status=404,times=2,tag=a1/p", "/p", true, combined},
        {"/_fault/not-json,stall,stall-body,cut-body,drop,endless,redirect-loop/p", "/p", true,
         flags},
        {"/_fault/generate=5000,pad=17/x/y", "/x/y", true, sized},
        {"/_fault/slow-body=3000,skip=1,times=2,offer-version=ocr~1.1.0,"
         "offer-version=rename~2.0.0-rc.1/p",
         "/p", true, windowed},
        {"/_fault/drop", "/", true,
         [] {
             // The surrounding lambda is called on the spot, as the table entry needs a finished
             // plan and this one has no name of its own above.
             FaultPlan p;
             p.drop = true;
             return p;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Result<FaultedPath, std::string> parsed = parseFaultPath(c.path);
        // Must hold before the arrow accesses below; the parser's message is printed if it does
        // not.
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        EXPECT_EQ(parsed->path, c.rest);
        EXPECT_EQ(parsed->faulted, c.faulted);
        EXPECT_EQ(parsed->plan, c.plan);
    }
}

// One bad item spoils the whole path: there is no plan with the readable faults kept. A typing
// error in a test's URL thus can't turn into a normal answer. The status rows 99 and 600 sit just
// outside the accepted range of 100 to 599.
TEST(FaultPath, RefusesWhatItDoesNotUnderstand) {
    const char* const paths[] = {
        "/_fault//p",             // empty list
        "/_fault/stall,,drop/p",  // empty item
        "/_fault/drop,/p",        // trailing comma
        "/_fault/statuz=503/p",   // unknown name
        "/_fault/status=99/p",    // below the status range
        "/_fault/status=600/p",   // above it
        "/_fault/status=5x3/p",   // not a number
        "/_fault/status/p",       // missing value
        "/_fault/drop=1/p",       // value on a flag
        "/_fault/generate=-1/p",  // negative
        "/_fault/generate=999999999/p",
        "/_fault/tag=/p",
        "/_fault/slow-body=0/p",       // no time to spread over
        "/_fault/slow-body=600001/p",  // longer than a stall may last
        "/_fault/skip=x/p",
        "/_fault/offer-version=ocr/p",  // no version
        "/_fault/offer-version=~1.0/p",
        "/_fault/offer-version=ocr~/p",
        "/_fault/offer-version=ocr~1~2/p",
    };
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        Result<FaultedPath, std::string> parsed = parseFaultPath(path);
        ASSERT_FALSE(parsed.ok());
        // A refusal has to come with a reason, not just with a failed result.
        EXPECT_FALSE(parsed.error().empty());
    }
}

// Replaces each occurrence, not just the first, and needs the double braces: `{origin}` with
// single ones is ordinary text and stays.
TEST(Catalogue, OriginPlaceholdersAreFilledEverywhere) {
    EXPECT_EQ(withOrigin("{{origin}}/a {{origin}}/b {origin}", "http://127.0.0.1:9"),
              "http://127.0.0.1:9/a http://127.0.0.1:9/b {origin}");
    EXPECT_EQ(withOrigin("", "x"), "");
}

// Ids count from 1 and are padded to five digits, so index 0 is tool-00001 and index 24, the last
// of 25, is tool-00025. Channel and origin are passed in and must show up in each manifest.
TEST(Catalogue, GeneratedCataloguesHaveTheRequestedSizeAndChannel) {
    Result<Json, std::string> document =
        parseJson(generateCatalogue(25, "beta", "http://127.0.0.1:1"));
    ASSERT_TRUE(document.ok());
    const Json& manifests = (*document)["manifests"];
    ASSERT_EQ(manifests.size(), 25u);
    EXPECT_EQ(manifests[0]["id"], "tool-00001");
    EXPECT_EQ(manifests[24]["id"], "tool-00025");
    for (const Json& manifest : manifests) {
        EXPECT_EQ(manifest["updatePolicy"]["channel"], "beta");
        EXPECT_THAT(manifest["packages"][0]["downloadUrl"].get<std::string>(),
                    ::testing::StartsWith("http://127.0.0.1:1/"));
    }
    // The same arguments must give the same text, so that repeated requests for a generated list
    // can be compared.
    EXPECT_EQ(generateCatalogue(25, "beta", "o"), generateCatalogue(25, "beta", "o"));
}

// Checks the server from outside through the real client. The process is shared by the suite, and
// so are its fault counters, which is why tests that count requests use tags of their own.
class DevServerHttp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = test::DevServerProcess::start();
        ASSERT_TRUE(started) << started.error();
        // The pointer now owns the process until `TearDownTestSuite` deletes it.
        s_server = std::move(started).value().release();
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }

    // Turns the callback interface into a plain call by running the loop until the outcome is
    // there. An error status such as 404 is still a response and is returned as one.
    HttpResponse get(const std::string& url) {
        std::optional<HttpResult> outcome;
        HttpRequest request;
        request.url = url;
        // The handlers are given in the order chunk, progress, done. Without a chunk consumer the
        // client keeps the body in the response, which the tests read.
        client.start(std::move(request),
                     HttpHandlers{nullptr, nullptr, [&](HttpResult r) { outcome = std::move(r); }});
        EXPECT_TRUE(loop.runUntil([&] { return outcome.has_value(); }));
        EXPECT_TRUE(outcome && outcome->ok());
        // After a failed request an empty response is returned, so the caller's own checks fail
        // without reading a missing outcome.
        return outcome && outcome->ok() ? std::move(*outcome).value() : HttpResponse{};
    }

    static test::DevServerProcess* s_server;
    // Declared before the client that uses it, so that it is destroyed after it.
    ManualLoop loop;
    CurlHttpClient client{loop};
};

test::DevServerProcess* DevServerHttp::s_server = nullptr;

// The catalogue is stored with origin placeholders. The download links must start with this
// server's own origin, and the last check makes sure that no placeholder is left elsewhere in the
// body.
TEST_F(DevServerHttp, ServesTheDemoCatalogueWithItsOwnAddressFilledIn) {
    HttpResponse response = get(s_server->catalogueUrl());
    EXPECT_EQ(response.status(), 200);
    Result<Json, std::string> document = parseJson(response.body);
    ASSERT_TRUE(document.ok());
    std::vector<std::string> icons;
    for (const Json& manifest : (*document)["manifests"]) {
        icons.push_back(manifest["iconKey"]);
        EXPECT_THAT(manifest["packages"][0]["downloadUrl"].get<std::string>(),
                    ::testing::StartsWith(s_server->origin() + "/kitelane/packages/"));
    }
    EXPECT_THAT(icons, ::testing::ElementsAre("screenshot-ocr", "batch-rename", "receipt-parser"));
    EXPECT_THAT(response.body, ::testing::Not(HasSubstr("{{origin}}")));
}

// An unknown channel or route is a 404, while a fault list that can't be parsed is a 400 with the
// parser's complaint in the body. The misspelt "staus" must not be ignored and answered with the
// normal catalogue.
TEST_F(DevServerHttp, AnswersUnknownChannelsRoutesAndFaultsWithErrors) {
    EXPECT_EQ(get(s_server->catalogueUrl({}, "nightly")).status(), 404);
    EXPECT_EQ(get(s_server->url("/nothing/here")).status(), 404);
    HttpResponse typo = get(s_server->catalogueUrl("staus=503"));
    EXPECT_EQ(typo.status(), 400);
    EXPECT_THAT(typo.body, HasSubstr("unknown fault"));
}

// The server counts the requests to each faulted path. With `times=2` the first and second are
// answered with 503, and from the third on the path behaves as if it had no fault.
TEST_F(DevServerHttp, TimesLimitsAFaultToTheFirstRequestsOfItsPath) {
    std::string url = s_server->catalogueUrl("status=503,times=2,tag=times-test");
    EXPECT_EQ(get(url).status(), 503);
    EXPECT_EQ(get(url).status(), 503);
    EXPECT_EQ(get(url).status(), 200);
    EXPECT_EQ(get(url).status(), 200);
    // Another tag counts on its own.
    EXPECT_EQ(get(s_server->catalogueUrl("status=503,times=1,tag=other")).status(), 503);
}

// `skip` moves the start of the window and `times` sets its length. With skip=1 and times=2 the
// faulty requests are numbers 2 and 3, and number 4 is normal again. Without `times` the window
// has no end: skip=2 makes number 3 and those after it fail.
TEST_F(DevServerHttp, SkipLeavesTheFirstRequestsAloneAndCombinesWithTimes) {
    std::string url = s_server->catalogueUrl("status=503,skip=1,times=2,tag=skip-test");
    EXPECT_EQ(get(url).status(), 200);
    EXPECT_EQ(get(url).status(), 503);
    EXPECT_EQ(get(url).status(), 503);
    EXPECT_EQ(get(url).status(), 200);
    std::string always = s_server->catalogueUrl("status=503,skip=2,tag=skip-only");
    EXPECT_EQ(get(always).status(), 200);
    EXPECT_EQ(get(always).status(), 200);
    EXPECT_EQ(get(always).status(), 503);
    EXPECT_EQ(get(always).status(), 503);
}

// The fault is spent by the first request, so the same URL offers 1.1.0 once and then the current
// 1.2.0. This lets a test show an update appearing without changing the address.
TEST_F(DevServerHttp, OfferVersionServesThatVersionsPackageUntilSpent) {
    std::string url =
        s_server->catalogueUrl("offer-version=screenshot-ocr~1.1.0,times=1,tag=offer-test");
    // Picks one manifest out of a response. It is returned by value because the parsed document
    // ends with the call. A body that does not parse, or a list without the tool, gives a null
    // Json, and the comparisons below then fail.
    auto ocr = [](const HttpResponse& response) {
        Json document = parseJson(response.body).valueOr(Json::object());
        for (const Json& manifest : document["manifests"]) {
            if (manifest["id"] == "screenshot-ocr") {
                return manifest;
            }
        }
        return Json();
    };
    // Sent first on purpose of the count: this request uses up the one faulty answer.
    Json offered = ocr(get(url));
    EXPECT_EQ(offered["version"], "1.1.0");
    EXPECT_THAT(offered["packages"][0]["downloadUrl"].get<std::string>(),
                ::testing::EndsWith("/screenshot-ocr/1.1.0/screenshot-ocr-1.1.0.zip"));
    Json current = ocr(get(url));
    EXPECT_EQ(current["version"], "1.2.0");
    // Different hashes show that the two versions point to different packages, and that the
    // version text is not the only thing that changed.
    EXPECT_NE(current["packages"][0]["sha256"], offered["packages"][0]["sha256"]);
}

TEST_F(DevServerHttp, SlowBodySpreadsTheBodyOverTheTimeAsked) {
    // Fetched without a fault, to prove later that slowing the body down does not alter its bytes.
    std::string plain = get(s_server->catalogueUrl()).body;
    std::optional<HttpResult> outcome;
    int progressReports = 0;
    HttpRequest request;
    request.url = s_server->catalogueUrl("slow-body=800");
    auto started = std::chrono::steady_clock::now();
    // Starts the request directly, because `get` takes no progress handler.
    client.start(std::move(request),
                 HttpHandlers{nullptr, [&](const HttpProgress&) { ++progressReports; },
                              [&](HttpResult r) { outcome = std::move(r); }});
    ASSERT_TRUE(loop.runUntil([&] { return outcome.has_value(); }));
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(outcome->ok());
    EXPECT_EQ(outcome->value().body, plain);
    // Pieces every 100 ms over 800 ms: never all at once, and never sooner than asked.
    EXPECT_GE(progressReports, 3);
    // 800 ms in steps of 100 ms make eight pieces with seven gaps. If the first piece leaves at
    // once, the last one comes after 700 ms, so that is the lower bound.
    EXPECT_GE(elapsed, std::chrono::milliseconds(700));
}

// The `not-json` answer still has status 200, so a client notices it by content type or by
// parsing, not by status. Padding makes the body longer by exactly the number asked and leaves the
// parsed document equal.
TEST_F(DevServerHttp, NotJsonAndPaddingChangeTheBody) {
    HttpResponse html = get(s_server->catalogueUrl("not-json"));
    EXPECT_EQ(html.status(), 200);
    EXPECT_FALSE(parseJson(html.body).ok());
    EXPECT_THAT(html.contentType(), HasSubstr("text/html"));

    HttpResponse plain = get(s_server->catalogueUrl());
    HttpResponse padded = get(s_server->catalogueUrl("pad=1000"));
    EXPECT_EQ(padded.body.size(), plain.body.size() + 1000);
    // The two fallbacks differ, null and 1, so that two bodies that both fail to parse do not
    // compare as equal.
    EXPECT_EQ(parseJson(padded.body).valueOr(Json()), parseJson(plain.body).valueOr(Json(1)));
}

}  // namespace
}  // namespace kl::devserver
