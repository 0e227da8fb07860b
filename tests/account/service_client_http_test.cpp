// The three account requests over real HTTP: every row of the failure table, the envelope,
// the order of checks, the headers each shape sends, and path parameters that stay one
// segment. Answers of every shape come from a small server inside the test; broken
// connections from the devserver's faults.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "account/service_client.h"
#include "account/text.h"
#include "base/encoding.h"
#include "core/local_state.h"
#include "platform/http_curl.h"
#include "platform/manual_loop.h"
#include "tests/account/canned_server.h"
#include "tests/support/devserver_process.h"

namespace kl {
namespace {

using test::CannedServer;

// GoogleTest builds a new fixture for each test, so loop, client, transport and canned server
// start fresh every time; just the devserver is shared by the suite. The request helpers below
// make callback-style calls look synchronous: start the request, run the loop until the callback
// has filled a local, return that local.
class AccountRequests : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = test::DevServerProcess::start();
        ASSERT_TRUE(started) << started.error();
        // Ownership passes from the started result to the raw static pointer here, so
        // TearDownTestSuite has to delete it.
        s_devserver = std::move(started).value().release();
    }
    static void TearDownTestSuite() {
        delete s_devserver;
        s_devserver = nullptr;
    }

    // The default token is not blank, so a test that does not care about tokens still gets past
    // the token check of the multipart and attachment requests.
    HubSettings settings(std::string baseUrl, std::string token = "tok") const {
        HubSettings s;
        s.remoteAuthorizationBaseUrl = std::move(baseUrl);
        s.remoteAuthorizationAccessToken = std::move(token);
        return s;
    }

    // With the defaults this is a POST with no body that does not ask for a token. The callback
    // captures a local by reference, which is why the loop has to run before the helper returns.
    AccountResult<Json> json(const HubSettings& s, std::string path, bool tokenRequired = false,
                             std::optional<Json> body = std::nullopt,
                             HttpMethod method = HttpMethod::Post) {
        std::optional<AccountResult<Json>> outcome;
        accountJsonRequest(transport, s, std::move(path), method, std::move(body), tokenRequired,
                           [&](AccountResult<Json> r) { outcome = std::move(r); });
        // Answers must arrive through the loop, even those decided before anything is sent. The
        // blank URL and blank token cases also pass through here, so they hold to the same rule.
        EXPECT_FALSE(outcome) << "answered inside the call";
        EXPECT_TRUE(loop.runUntil([&] { return outcome.has_value(); }));
        // If no answer came, the result is a failure holding a plain string. serviceError then
        // yields null and the test reports a failed check instead of reading an empty optional.
        return outcome.value_or(AccountResult<Json>(fail(AccountFailure(std::string("none")))));
    }

    // Unlike json, this has no method or token switch: the multipart request is a POST that needs
    // a token every time.
    AccountResult<Json> form(const HubSettings& s, std::string path, FormBody body) {
        std::optional<AccountResult<Json>> outcome;
        accountMultipartRequest(transport, s, std::move(path), std::move(body),
                                [&](AccountResult<Json> r) { outcome = std::move(r); });
        EXPECT_TRUE(loop.runUntil([&] { return outcome.has_value(); }));
        return outcome.value_or(AccountResult<Json>(fail(AccountFailure(std::string("none")))));
    }

    // Success here carries raw bytes and their content type, not parsed JSON.
    AccountResult<AccountAttachmentData> attachment(const HubSettings& s, std::string path) {
        std::optional<AccountResult<AccountAttachmentData>> outcome;
        accountAttachmentRequest(
            transport, s, std::move(path),
            [&](AccountResult<AccountAttachmentData> r) { outcome = std::move(r); });
        EXPECT_TRUE(loop.runUntil([&] { return outcome.has_value(); }));
        return outcome.value_or(
            AccountResult<AccountAttachmentData>(fail(AccountFailure(std::string("none")))));
    }

    // Returns null when the failure holds its string alternative. The pointer aims into the
    // argument, so the outcome must outlive it; a temporary outcome is fine only within the same
    // full expression.
    static const AccountServiceError* serviceError(const AccountFailure& failure) {
        return std::get_if<AccountServiceError>(&failure);
    }

    static test::DevServerProcess* s_devserver;
    // Declaration order matters: members are built top to bottom and destroyed in reverse. The
    // client needs the loop, and the transport needs both, so neither may move above what it
    // refers to.
    ManualLoop loop;
    CurlHttpClient http{loop};
    AccountTransport transport{loop, http};
    CannedServer canned;
};

test::DevServerProcess* AccountRequests::s_devserver = nullptr;

TEST_F(AccountRequests, ChecksRunInOrderAndAFailedCheckSendsNothing) {
    struct Case {
        const char* name;
        std::string baseUrl;
        std::string token;
        AccountServiceError expected;
    };
    // The first row has both values blank and expects the URL error, which proves the URL is
    // checked first. The last row has a usable URL, so only the token can fail.
    const Case cases[] = {
        {"base URL of spaces, before the token", "   ", "", accountUnavailableError()},
        {"base URL of spaces with a token", " \t", "tok", accountUnavailableError()},
        {"token of spaces", canned.origin(), "  ", accountSignInExpiredError()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HubSettings s = settings(c.baseUrl, c.token);
        // The token check is optional for JSON requests, so it is switched on to make all three
        // shapes answer alike.
        auto jsonOutcome = json(s, "/api/client/feedback-tickets?take=50", true);
        auto formOutcome = form(s, "/api/client/feedback-tickets", {});
        auto fileOutcome = attachment(s, "/api/client/feedback-attachments/x");
        for (const AccountFailure* failure :
             {&jsonOutcome.error(), &formOutcome.error(), &fileOutcome.error()}) {
            ASSERT_NE(serviceError(*failure), nullptr);
            EXPECT_EQ(*serviceError(*failure), c.expected);
        }
    }
    // An empty base URL fails even for a request that needs no token.
    EXPECT_EQ(*serviceError(json(settings("", ""), "/api/client/auth/login").error()),
              accountUnavailableError());
    // The blank token row points at this server, so an empty list shows that the token was checked
    // before any request left.
    EXPECT_TRUE(canned.seen().empty());
}

TEST_F(AccountRequests, HeadersOfEachShape) {
    // One answer serves all four requests below. The attachment request accepts it too, since it
    // takes the body as bytes whatever the content is.
    canned.answerWith({200, R"({"ok":true,"data":{"fine":true}})"});
    // Outer whitespace of the token must go while inner spaces stay: "  tok with spaces\t" is sent
    // as "Bearer tok with spaces".
    HubSettings s = settings(canned.origin() + "//", "  tok with spaces\t");

    // JSON without a token: never an Authorization header, even though a token exists.
    EXPECT_EQ(json(s, "/api/client/auth/login", false, Json{{"b", 1}}).value(),
              (Json{{"fine", true}}));
    // JSON with a token, GET without a body.
    ASSERT_TRUE(
        json(s, "/api/client/feedback-tickets?take=50", true, std::nullopt, HttpMethod::Get));
    // Multipart.
    ASSERT_TRUE(form(s, "/api/client/feedback-tickets",
                     {FormPart{"content", "hi", std::nullopt, ""},
                      FormPart{"attachments", "\x89PNG", "a.png", "image/png"}}));
    // Binary.
    ASSERT_TRUE(attachment(s, "/api/client/feedback-attachments/1"));

    // Each helper waits for its answer before the next request starts, so the index in this list
    // is the order of the calls above.
    std::vector<CannedServer::Seen> seen = canned.seen();
    ASSERT_EQ(seen.size(), 4u);
    // "//" at the end of the base URL and the path give exactly one "/".
    EXPECT_EQ(seen[0].target, "/api/client/auth/login");
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Authorization"), "(none)");
    EXPECT_EQ(seen[0].body, R"({"b":1})");

    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].target, "/api/client/feedback-tickets?take=50");
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok with spaces");
    EXPECT_EQ(seen[1].header("Content-Type"), "(none)");
    EXPECT_EQ(seen[1].header("Cache-Control"), "no-cache");

    EXPECT_EQ(seen[2].method, "POST");
    EXPECT_EQ(seen[2].header("Accept"), "application/json");
    EXPECT_EQ(seen[2].header("Authorization"), "Bearer tok with spaces");
    // Only the fixed part is compared; the boundary value itself is left open.
    EXPECT_TRUE(seen[2].header("Content-Type").starts_with("multipart/form-data; boundary="));
    EXPECT_EQ(seen[2].partNames, (std::vector<std::string>{"content", "attachments"}));

    EXPECT_EQ(seen[3].method, "GET");
    EXPECT_EQ(seen[3].header("Authorization"), "Bearer tok with spaces");
    // This merely rules out the JSON value; any other Accept header passes.
    EXPECT_NE(seen[3].header("Accept"), "application/json");
}

TEST_F(AccountRequests, AnswersAndTheirPayloadsOrErrors) {
    // Each row sets either payload or error, and a set payload selects the success branch. A JSON
    // null still counts as set, so "data null" is a success row. Metadata is compared for failures
    // only.
    struct Case {
        const char* name;
        CannedServer::Answer answer;
        std::optional<Json> payload;         // success
        std::optional<LocalizedText> error;  // failure
        std::optional<Json> metadata;
    };
    // A server message fills both languages with one text. For {"en-US":"Taken","zh-CN":"已注册"}
    // both slots become 已注册; with en-US alone the message is passed over and the status text is
    // used.
    auto same = [](const char* text) { return LocalizedText::of(text, text); };
    auto statusText = [](int status) { return accountStatusError(status).localizedMessage; };
    // The envelope is opened only when ok is the boolean true: the string "true" leaves the whole
    // object as the payload. An empty successful body becomes {}, while an empty or unreadable
    // failed body falls back to the status text.
    const Case cases[] = {
        {"envelope", {200, R"({"ok":true,"data":[1]})"}, Json::array({1}), {}, {}},
        {"data null", {200, R"({"ok":true,"data":null})"}, Json(nullptr), {}, {}},
        {"ok as a string",
         {200, R"({"ok":"true","data":1})"},
         parseJson(R"({"ok":"true","data":1})").value(),
         {},
         {}},
        {"empty body", {200, ""}, Json::object(), {}, {}},
        {"no envelope", {201, R"({"id":"x"})"}, Json{{"id", "x"}}, {}, {}},
        {"message as an array",
         {422, R"({"message":["第一条","第二条"]})"},
         {},
         same("第一条"),
         Json{{"status", 422}}},
        {"error.message with both languages",
         {409, R"({"error":{"message":{"en-US":"Taken","zh-CN":"已注册"}}})"},
         {},
         same("已注册"),
         Json{{"status", 409}}},
        {"error.message without zh-CN",
         {409, R"({"error":{"message":{"en-US":"Taken"}}})"},
         {},
         statusText(409),
         Json{{"status", 409}}},
        {"empty failed body", {500, ""}, {}, statusText(500), Json{{"status", 500}}},
        {"failed body that is not JSON",
         {502, "<html>Bad gateway</html>", "text/html"},
         {},
         statusText(502),
         Json{{"status", 502}}},
        {"a redirect status is a failure too",
         {304, ""},
         {},
         statusText(304),
         Json{{"status", 304}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        canned.answerWith(c.answer);
        AccountResult<Json> outcome = json(settings(canned.origin()), "/api/client/auth/login");
        if (c.payload) {
            ASSERT_TRUE(outcome);
            EXPECT_EQ(*outcome, *c.payload);
        } else {
            ASSERT_FALSE(outcome);
            const AccountServiceError* error = serviceError(outcome.error());
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->localizedMessage, *c.error);
            // The whole value is compared, so metadata must hold the status and nothing more.
            EXPECT_EQ(error->metadata, c.metadata);
        }
    }
}

TEST_F(AccountRequests, AttachmentAnswers) {
    // The explicit length keeps the bytes after the embedded zero: four for "\x89PNG", then 0, 1
    // and 2, seven in all. Without it the string would end after four.
    canned.answerWith({200, std::string("\x89PNG\0\1\2", 7), "image/png"});
    AccountResult<AccountAttachmentData> image =
        attachment(settings(canned.origin()), "/api/client/feedback-attachments/1");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->bytes, std::string("\x89PNG\0\1\2", 7));
    EXPECT_EQ(image->contentType, "image/png");

    // A failed body that is not JSON is dropped: "not here" must not reach the user, who sees the
    // attachment text with the status number.
    canned.answerWith({404, "not here", "text/plain"});
    AccountResult<AccountAttachmentData> missing =
        attachment(settings(canned.origin()), "/api/client/feedback-attachments/1");
    ASSERT_FALSE(missing);
    EXPECT_EQ(*serviceError(missing.error()), accountAttachmentStatusError(404));
    EXPECT_EQ(serviceError(missing.error())->localizedMessage,
              LocalizedText::of("附件暂不可用，错误码 404。",
                                "The attachment is unavailable. Error 404."));

    // A JSON message in a failed attachment answer takes precedence over the generic attachment
    // text.
    canned.answerWith({403, R"({"message":"无权查看此附件"})"});
    AccountResult<AccountAttachmentData> refused =
        attachment(settings(canned.origin()), "/api/client/feedback-attachments/1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(*serviceError(refused.error()), accountServiceMessageError("无权查看此附件", 403));
}

TEST_F(AccountRequests, PathParametersStayOneSegment) {
    canned.answerWith({200, "x", "image/gif"});
    HubSettings s = settings(canned.origin());
    // Unescaped, the "/" would add a segment and the "#" would start a fragment, which is not sent
    // to the server.
    ASSERT_TRUE(attachment(s, "/api/client/feedback-attachments/" + encodeUriComponent("a/b#c")));
    // The id is encoded before "/messages" is appended, so that slash remains a separator. In the
    // id the space becomes %20 and "?" becomes %3F, which would otherwise start the query. The
    // body "x" is not JSON, yet with status 200 the request still succeeds.
    ASSERT_TRUE(
        form(s, "/api/client/feedback-tickets/" + encodeUriComponent("工单 1?") + "/messages", {}));
    std::vector<CannedServer::Seen> seen = canned.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/api/client/feedback-attachments/a%2Fb%23c");
    EXPECT_EQ(seen[1].target, "/api/client/feedback-tickets/%E5%B7%A5%E5%8D%95%201%3F/messages");
}

TEST_F(AccountRequests, BrokenConnections) {
    int refusedPort = test::refusedLoopbackPort();
    ASSERT_NE(refusedPort, 0);
    // Two ways to get no answer: a port that refuses the connection, and a server that drops it
    // after accepting. The request path is appended to the fault URL, as with any base URL.
    for (const std::string& base :
         {"http://127.0.0.1:" + std::to_string(refusedPort), s_devserver->url("/_fault/drop")}) {
        SCOPED_TRACE(base);
        AccountResult<Json> outcome = json(settings(base), "/api/client/auth/login");
        ASSERT_FALSE(outcome);
        const AccountServiceError* error = serviceError(outcome.error());
        ASSERT_NE(error, nullptr);
        // The localized text does not depend on the detail passed in, so an empty detail is enough
        // to build the expected value.
        EXPECT_EQ(error->localizedMessage, accountConnectionError("").localizedMessage);
        ASSERT_TRUE(error->metadata && error->metadata->contains("error"));
        // The detail differs between the two faults, so it only has to be present and not empty.
        EXPECT_FALSE((*error->metadata)["error"].get<std::string>().empty());
    }
    // A body that breaks off is not turned into a service error: the caller shows its own
    // fallback for it.
    AccountResult<Json> cut =
        json(settings(s_devserver->url("/_fault/cut-body")), "/_echo", false, Json::object());
    ASSERT_FALSE(cut);
    // The string alternative is what tells this case apart from the two above, where serviceError
    // finds a value.
    EXPECT_TRUE(std::holds_alternative<std::string>(cut.error()));
}

TEST_F(AccountRequests, APostNeverFollowsARedirectSoThePasswordGoesNowhereElse) {
    // 307 and 308 would re-send the body, the password of a sign-in among it.
    for (int status : {307, 308, 302}) {
        SCOPED_TRACE(status);
        // A new server for each status keeps the count of seen requests from carrying over between
        // rounds.
        CannedServer server;
        // The redirect points back at the same server, so following it would show up as an extra
        // entry for "/captured".
        server.answerWith({status, "", "application/json", server.origin() + "/captured"});
        HubSettings s = settings(server.origin());
        AccountResult<Json> signIn =
            json(s, "/api/client/auth/login", false, Json{{"password", "secret-pass"}});
        ASSERT_FALSE(signIn);
        ASSERT_NE(serviceError(signIn.error()), nullptr);
        // The redirect status itself is reported as the failure, for example 307 gives the status
        // error for 307.
        EXPECT_EQ(*serviceError(signIn.error()), accountStatusError(status));
        AccountResult<Json> ticket =
            form(s, "/api/client/feedback-tickets", {FormPart{"content", "hi", std::nullopt, ""}});
        ASSERT_FALSE(ticket);
        std::vector<CannedServer::Seen> seen = server.seen();
        // One sign-in and one ticket make exactly two entries; a followed redirect would raise the
        // count whatever method it used.
        ASSERT_EQ(seen.size(), 2u) << "a redirect was followed";
        EXPECT_EQ(seen[0].target, "/api/client/auth/login");
        EXPECT_EQ(seen[1].target, "/api/client/feedback-tickets");
    }
}

}  // namespace
}  // namespace kl
