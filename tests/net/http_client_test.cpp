// CurlHttpClient over real HTTP on loopback, against kitelane-devserver.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/json.h"
#include "platform/http_curl.h"
#include "platform/manual_loop.h"
#include "tests/support/devserver_process.h"

namespace kl {
namespace {

using ::testing::HasSubstr;

// Runs the client against one devserver shared by the suite. `fetch` hides the loop and the
// callback, and `get` and the echo helpers build requests and read back what the server received.
// Tests that need control over when the loop runs use `HoldingLoop` further down.
class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = test::DevServerProcess::start();
        ASSERT_TRUE(started) << started.error();
        // Hands ownership to the static pointer, which `TearDownTestSuite` deletes.
        s_server = std::move(started).value().release();
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }

    // Runs one request to the end and answers its outcome.
    HttpResult fetch(HttpRequest request, HttpHandlers handlers = {}) {
        std::optional<HttpResult> outcome;
        // Replaces any `onDone` the caller set, as this is how the function learns the outcome.
        // The caller's chunk and progress handlers are left in place.
        handlers.onDone = [&outcome](HttpResult result) { outcome = std::move(result); };
        client.start(std::move(request), std::move(handlers));
        EXPECT_TRUE(loop.runUntil([&] { return outcome.has_value(); }))
            << "the request did not finish";
        // The optional is empty if the loop gave up waiting. A made-up failure is returned, so
        // that the caller has a valid result to check.
        if (!outcome) {
            return fail(HttpError{HttpErrorKind::NoResponse, "test timed out", 0});
        }
        return std::move(*outcome);
    }

    static HttpRequest get(std::string url) {
        HttpRequest request;
        request.url = std::move(url);
        return request;
    }

    // Parses the answer of the `/_echo` route, a JSON description of the request as the server
    // received it. Failures are recorded here and give a null Json.
    static Json echoed(const HttpResult& result) {
        EXPECT_TRUE(result.ok());
        if (!result.ok()) {
            return Json();
        }
        Result<Json, std::string> parsed = parseJson(result->body);
        EXPECT_TRUE(parsed.ok());
        return parsed.ok() ? *parsed : Json();
    }

    // The echo lists headers as name and value pairs. The names are compared with the client's own
    // helper and the first match is returned. No value means that the header was not sent, which
    // differs from one sent empty.
    static std::optional<std::string> echoedHeader(const Json& echo, std::string_view name) {
        for (const Json& pair : echo["headers"]) {
            if (httpHeaderNameEquals(pair[0].get<std::string>(), name)) {
                return pair[1].get<std::string>();
            }
        }
        return std::nullopt;
    }

    static test::DevServerProcess* s_server;
    // Must be declared before the client, which holds on to it and has to be destroyed first.
    ManualLoop loop;
    CurlHttpClient client{loop};
};

test::DevServerProcess* HttpClientTest::s_server = nullptr;

// The length is seen in three places: the declared Content-Length, the count of received bytes and
// the size of the kept body. For a plain, complete answer they must agree.
TEST_F(HttpClientTest, GetDeliversStatusContentTypeAndWholeBody) {
    HttpResult result = fetch(get(s_server->catalogueUrl()));
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->status(), 200);
    EXPECT_EQ(result->contentType(), "application/json; charset=utf-8");
    EXPECT_EQ(result->bodyBytes, result->body.size());
    ASSERT_TRUE(result->head.contentLength.has_value());
    EXPECT_EQ(*result->head.contentLength, result->body.size());
    Result<Json, std::string> document = parseJson(result->body);
    ASSERT_TRUE(document.ok());
    EXPECT_EQ((*document)["manifests"].size(), 3u);
}

// The result is `ok` for whatever status the server sends, with its body kept. Callers have to
// look at `status()` themselves; the error side is for requests that got no complete answer.
TEST_F(HttpClientTest, AnErrorStatusIsAnAnswerNotAFailure) {
    HttpResult result = fetch(get(s_server->catalogueUrl("status=503")));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->status(), 503);
    EXPECT_THAT(result->body, HasSubstr("status 503"));
}

TEST_F(HttpClientTest, GetSendsCustomHeadersAndNoCacheHeaders) {
    HttpRequest request = get(s_server->url("/_echo?a=1"));
    request.headers = {{"Accept", "application/json"}, {"X-Trace", "abc 123"}};
    Json echo = echoed(fetch(std::move(request)));
    EXPECT_EQ(echo["method"], "GET");
    EXPECT_EQ(echoedHeader(echo, "Accept"), "application/json");
    EXPECT_EQ(echoedHeader(echo, "X-Trace"), "abc 123");
    EXPECT_EQ(echoedHeader(echo, "Cache-Control"), "no-cache");
    EXPECT_EQ(echoedHeader(echo, "Pragma"), "no-cache");
}

// The body must arrive byte for byte, including the non-ASCII characters, and the Content-Type
// comes from the body object and not from the header list.
TEST_F(HttpClientTest, PostSendsRawBodyWithItsContentType) {
    HttpRequest request = get(s_server->url("/_echo"));
    request.method = HttpMethod::Post;
    request.body = RawBody{R"({"account":"li.wei","password":"密码"})", "application/json"};
    Json echo = echoed(fetch(std::move(request)));
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(echo["body"], R"({"account":"li.wei","password":"密码"})");
    EXPECT_EQ(echoedHeader(echo, "Content-Type"), "application/json");
}

TEST_F(HttpClientTest, PostSendsMultipartPartsInOrderWithFileNamesAndTypes) {
    // The explicit length keeps the NUL byte; without it the string would end after "PNG". The
    // count is 4 bytes up to and including the NUL, 2 for the line break, 16 for the dashed text,
    // 2 for the next break and 2 last bytes, 26 in all. The dashed line looks like a part boundary
    // and must not split the part.
    std::string imageBytes("PNG\0\r\n--not-a-boundary\r\n\xff\xd8", 26);
    HttpRequest request = get(s_server->url("/_echo"));
    request.method = HttpMethod::Post;
    // File parts and plain fields are mixed, and two parts share the name "files". The server must
    // see four separate parts in this order. A part with a file name is sent as a file, one
    // without as a plain field.
    request.body = FormBody{
        {"title", "窗口无法打开", std::nullopt, ""},
        {"files", imageBytes, "shot 1.png", "image/png"},
        {"content", "second field", std::nullopt, ""},
        {"files", "raw", "notes.bin", ""},
    };
    Json echo = echoed(fetch(std::move(request)));
    std::optional<std::string> type = echoedHeader(echo, "Content-Type");
    ASSERT_TRUE(type);
    EXPECT_THAT(*type, ::testing::StartsWith("multipart/form-data; boundary="));

    struct Expected {
        const char* name;
        const char* filename;
        const char* contentType;
        std::size_t bytes;
    };
    // Sizes are counted in bytes: the six characters of the title take 18 in UTF-8. The last file
    // is given no type and must arrive as application/octet-stream, while plain fields carry no
    // type.
    const Expected expected[] = {
        {"title", "", "", std::string("窗口无法打开").size()},
        {"files", "shot 1.png", "image/png", imageBytes.size()},
        {"content", "", "", 12},
        {"files", "notes.bin", "application/octet-stream", 3},
    };
    // Fatal, because the loop indexes the parts by the expected count.
    ASSERT_EQ(echo["parts"].size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const Json& part = echo["parts"][i];
        EXPECT_EQ(part["name"], expected[i].name);
        EXPECT_EQ(part["filename"], expected[i].filename);
        EXPECT_EQ(part["contentType"], expected[i].contentType);
        EXPECT_EQ(part["bytes"], expected[i].bytes);
    }
    EXPECT_EQ(echo["parts"][0]["content"], "窗口无法打开");
    // The file's bytes arrive unchanged; the echo shows them as far as they are UTF-8.
    EXPECT_THAT(echo["parts"][1]["content"].get<std::string>(),
                ::testing::StartsWith(std::string("PNG\0\r\n--not-a-boundary\r\n", 24)));
}

// The caller gets the answer of the redirect's target, not the redirect itself, and `finalUrl`
// tells which address that was.
TEST_F(HttpClientTest, FollowsRedirectsBetweenHttpAddresses) {
    std::string target = s_server->catalogueUrl();
    HttpResult result = fetch(get(s_server->url("/_redirect?to=" + target)));
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->status(), 200);
    EXPECT_EQ(result->finalUrl, target);
}

// The scheme rule holds for the address given and for the target of a redirect; otherwise a server
// could make the client read a local file. The redirect case reports status 0 too, although the
// server did answer the first hop. Text that is no URL ends in the same error kind.
TEST_F(HttpClientTest, RefusesEverySchemeButHttpAndHttpsAsNoResponse) {
    struct Case {
        const char* name;
        std::string url;
    };
    std::vector<Case> cases = {
        {"file", "file:///etc/hostname"},
        {"ftp", "ftp://127.0.0.1/x"},
        {"redirect to file", s_server->url("/_redirect?to=file:///etc/hostname")},
        {"no scheme at all", "127.0.0.1 catalogue"},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResult result = fetch(get(c.url));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, HttpErrorKind::NoResponse);
        EXPECT_EQ(result.error().status, 0);
        EXPECT_FALSE(result.error().message.empty());
    }
}

// The line break in the value would end the header and turn the rest into a header of its own. The
// client refuses the whole request and does not try to repair the value.
TEST_F(HttpClientTest, RefusesHeadersThatCouldSmuggleLines) {
    HttpRequest request = get(s_server->url("/_echo"));
    request.headers = {{"Authorization", "Bearer x\r\nX-Injected: 1"}};
    HttpResult result = fetch(std::move(request));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, HttpErrorKind::NoResponse);
    EXPECT_THAT(result.error().message, HasSubstr("invalid request header"));
}

// The kind tells how far the request came. Before the response head there is `NoResponse` with
// status 0. Once the head has arrived, a break is `BodyInterrupted` and keeps the status, here
// 200. A timeout gets no kind of its own and is sorted by the same rule.
TEST_F(HttpClientTest, BrokenAnswersFailWithTheirKind) {
    using std::chrono::milliseconds;
    struct Case {
        const char* faults;
        HttpTimeouts timeouts;
        HttpErrorKind kind;
        int status;
    };
    HttpTimeouts lowSpeed;  // nothing at all for one second ends the request
    lowSpeed.lowSpeedWindow = std::chrono::seconds(1);
    HttpTimeouts overall;  // after a burst, only an overall limit ends it quickly
    overall.total = milliseconds(1500);
    // The two stalls need different limits. "stall" sends nothing, so the one-second low-speed
    // window ends it. "stall-body" first sends a burst of data, so the 1500 ms limit on the whole
    // request is used to end it soon.
    const Case cases[] = {
        {"drop", {}, HttpErrorKind::NoResponse, 0},
        {"stall", lowSpeed, HttpErrorKind::NoResponse, 0},
        {"cut-body", {}, HttpErrorKind::BodyInterrupted, 200},
        {"stall-body", overall, HttpErrorKind::BodyInterrupted, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        HttpRequest request = get(s_server->catalogueUrl(c.faults));
        request.timeouts = c.timeouts;
        HttpResult result = fetch(std::move(request));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
        EXPECT_EQ(result.error().status, c.status);
        EXPECT_FALSE(result.error().message.empty());
    }
}

// Nothing listens on the chosen port, so the connection itself fails. A port of 0 means the helper
// found none and stops the test.
TEST_F(HttpClientTest, ConnectionRefusedIsNoResponse) {
    int port = test::refusedLoopbackPort();
    ASSERT_NE(port, 0);

    HttpResult result = fetch(get("http://127.0.0.1:" + std::to_string(port) + "/x"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, HttpErrorKind::NoResponse);
}

// Both rows pad the body by 3000 bytes, which alone exceeds the cap of 2048. The client must
// notice this from the declared length if there is one, and from the bytes received if not. The
// status is kept because the head had already arrived, and the message names the cap.
TEST_F(HttpClientTest, BodyCapFailsTheRequest) {
    struct Case {
        const char* name;
        std::string faults;
        std::uint64_t cap;
    };
    const Case cases[] = {
        // The declared length alone exceeds the cap.
        {"declared length", "pad=3000", 2048},
        // No length declared up front: the running total crosses the cap.
        {"streamed", "pad=3000,stall-body", 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request = get(s_server->catalogueUrl(c.faults));
        request.maxBodyBytes = c.cap;
        HttpResult result = fetch(std::move(request));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, HttpErrorKind::BodyTooLarge);
        EXPECT_EQ(result.error().status, 200);
        EXPECT_THAT(result.error().message, HasSubstr("2048"));
    }

    // Shows that the limit is inclusive. A first fetch measures the catalogue, and the second one
    // allows exactly that many bytes.
    HttpRequest exact = get(s_server->catalogueUrl());
    HttpResult whole = fetch(get(s_server->catalogueUrl()));
    ASSERT_TRUE(whole.ok());
    exact.maxBodyBytes = whole->bodyBytes;
    EXPECT_TRUE(fetch(std::move(exact)).ok()) << "a body of exactly the cap is accepted";
}

// Records what the worker-side consumer saw, and when it was destroyed.
struct ChunkLog {
    // Guards the fields that the worker changes while the test's thread may look at them.
    std::mutex mutex;
    std::vector<std::uint64_t> totals;
    std::uint64_t bytes = 0;
    // Starts true and is combined with each chunk's check, so a single chunk on the wrong thread
    // makes it false for good.
    bool onWorkerThread = true;
    // Set before the request starts and not changed afterwards.
    std::thread::id loopThread;
};

TEST_F(HttpClientTest, ChunksGoToTheConsumerOnTheWorkerWithRunningTotals) {
    // Shared with the handler, so the log lives as long as the client keeps the consumer,
    // whichever side lets go last.
    auto log = std::make_shared<ChunkLog>();
    log->loopThread = std::this_thread::get_id();
    HttpHandlers handlers;
    // The total passed in already includes the current chunk, which is why the last one must equal
    // the final byte count. Adding up the chunk sizes separately shows that none was lost or
    // delivered twice.
    handlers.onChunk = [log](const HttpResponseHead& head, std::string_view chunk,
                             std::uint64_t total) -> Status<std::string> {
        std::lock_guard lock(log->mutex);
        EXPECT_EQ(head.status, 200);
        log->onWorkerThread = log->onWorkerThread && std::this_thread::get_id() != log->loopThread;
        log->bytes += chunk.size();
        log->totals.push_back(total);
        return Ok{};
    };
    HttpResult result = fetch(get(s_server->catalogueUrl("generate=1500")), std::move(handlers));
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result->body.empty()) << "a consumed body is not kept";
    std::lock_guard lock(log->mutex);
    // The list of 1500 tools is large enough to arrive in several chunks; with a single one the
    // checks on order and sum would show little.
    ASSERT_GT(log->totals.size(), 2u);
    EXPECT_TRUE(log->onWorkerThread);
    EXPECT_EQ(log->bytes, result->bodyBytes);
    EXPECT_EQ(log->totals.back(), result->bodyBytes);
    EXPECT_TRUE(std::is_sorted(log->totals.begin(), log->totals.end()));
}

// The first chunk is refused, and that ends the request. The consumer's own text becomes the error
// message and the kind is `Aborted`, so a caller can tell its own refusal from a network fault.
// The status stays 200, since the head had been read.
TEST_F(HttpClientTest, AConsumerThatRefusesAChunkAbortsTheRequest) {
    HttpHandlers handlers;
    handlers.onChunk = [](const HttpResponseHead&, std::string_view,
                          std::uint64_t) -> Status<std::string> {
        return fail(std::string("disk full"));
    };
    HttpResult result = fetch(get(s_server->catalogueUrl()), std::move(handlers));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, HttpErrorKind::Aborted);
    EXPECT_EQ(result.error().message, "disk full");
    EXPECT_EQ(result.error().status, 200);
}

// A Loop that holds every task until the test lets it run.
class HoldingLoop final : public Loop {
public:
    // Called from the client's worker thread, so the list is changed under the lock. The
    // notification lets `waitUntil` check its condition again after each post.
    void post(std::function<void()> task) override {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
        m_changed.notify_all();
    }
    // Timers are not supported: the task is dropped and 0 returned as its id. What a test expects
    // to run on this loop has to come through `post`.
    TimerId runAfter(std::chrono::milliseconds, std::function<void()>) override { return 0; }
    void cancel(TimerId) override {}

    std::size_t posted() {
        std::lock_guard lock(m_mutex);
        return m_tasks.size();
    }
    // Waits until `done(number of tasks held)` holds; it is checked at every post.
    bool waitUntil(const std::function<bool(std::size_t)>& done) {
        // `done` runs with the mutex held, so it must not call `posted()`, which would lock the
        // same mutex again. This is why it is given the number of tasks. After 20 seconds without
        // success the answer is false and the test fails without hanging.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20),
                                  [&] { return done(m_tasks.size()); });
    }
    void runAll() {
        std::vector<std::function<void()>> tasks;
        {
            // The tasks are swapped out under the lock and run without it, so that a task may
            // itself call `post`. What is posted meanwhile stays for the next `runAll`.
            std::lock_guard lock(m_mutex);
            tasks.swap(m_tasks);
        }
        for (auto& task : tasks) {
            task();
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::function<void()>> m_tasks;
};

// Notes how many tasks the loop held when the client let go of the body consumer, which
// it does just before it queues the outcome.
struct ReleaseMark {
    ReleaseMark(HoldingLoop* l, std::shared_ptr<std::atomic<std::size_t>> at)
        : loop(l), postedAtRelease(std::move(at)) {}
    // Not copyable, because the destructor is the signal: a copy going away early would record a
    // release that has not happened.
    ReleaseMark(const ReleaseMark&) = delete;
    ReleaseMark& operator=(const ReleaseMark&) = delete;
    // Runs on the thread that drops the last reference, which in the test is meant to be the
    // client's worker; the value is atomic for that reason. It takes the loop's mutex through
    // `posted()`, so it must not run while that is held.
    ~ReleaseMark() { postedAtRelease->store(loop->posted()); }

    HoldingLoop* loop;
    // Shared, so that the test can still read the number after the mark itself is gone.
    std::shared_ptr<std::atomic<std::size_t>> postedAtRelease;
};

TEST_F(HttpClientTest, ProgressIsCoalescedToOneQueuedTaskCarryingTheNewestTotal) {
    HoldingLoop holding;
    CurlHttpClient held(holding);
    // SIZE_MAX stands for "not released yet", a number of tasks that can't occur.
    auto postedAtRelease = std::make_shared<std::atomic<std::size_t>>(SIZE_MAX);
    auto mark = std::make_shared<ReleaseMark>(&holding, postedAtRelease);
    auto chunks = std::make_shared<std::atomic<std::size_t>>(0);

    std::vector<std::uint64_t> progress;
    std::optional<HttpResult> outcome;
    HttpHandlers handlers;
    // The handler owns a reference to `mark`, so the mark is destroyed when the client drops the
    // handler. The handler counts chunks but does not keep the bytes.
    handlers.onChunk = [mark, chunks](const HttpResponseHead&, std::string_view,
                                      std::uint64_t) -> Status<std::string> {
        chunks->fetch_add(1);
        return Ok{};
    };
    handlers.onProgress = [&progress](const HttpProgress& p) {
        progress.push_back(p.receivedBytes);
    };
    handlers.onDone = [&outcome](HttpResult result) { outcome = std::move(result); };
    held.start(get(s_server->catalogueUrl("generate=1500")), std::move(handlers));
    // Drops the test's own reference. Otherwise the mark would live to the end of the test,
    // nothing would be recorded and the wait below would time out.
    mark.reset();

    // Nothing runs on the loop while the whole body arrives; wait for the outcome, the
    // first task queued after the consumer was released.
    ASSERT_TRUE(holding.waitUntil([&](std::size_t posted) {
        // With one progress task held at the release, the recorded number is 1, and the outcome
        // raises the count to 2, which ends the wait. Comparing with the recorded number, and not
        // with a fixed 2, keeps an extra progress task from being taken for the outcome.
        std::size_t released = postedAtRelease->load();
        return released != SIZE_MAX && posted > released;
    }));
    EXPECT_GT(chunks->load(), 10u);
    EXPECT_EQ(holding.posted(), 2u) << "one progress task and the outcome, however many chunks";

    holding.runAll();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->ok());
    // More than ten chunks arrived while the loop stood still, yet one report is made. It carries
    // the full size, so the task passes on the newest total and not the one from when it was
    // queued.
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress.back(), (*outcome)->bodyBytes);
}

// The expected size comes from the declared length, so at the end received and expected are equal.
// No chunk consumer is set here, and the body is kept as usual while progress is reported.
TEST_F(HttpClientTest, ProgressReachesTheLoopWithTheDeclaredLength) {
    std::vector<HttpProgress> seen;
    HttpHandlers handlers;
    handlers.onProgress = [&seen](const HttpProgress& p) { seen.push_back(p); };
    HttpResult result = fetch(get(s_server->catalogueUrl("generate=1500")), std::move(handlers));
    ASSERT_TRUE(result.ok());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().receivedBytes, result->bodyBytes);
    EXPECT_EQ(seen.back().expectedBytes, result->bodyBytes);
    EXPECT_EQ(result->body.size(), result->bodyBytes);
}

// Each report wakes the loop's thread: a body that arrives in many chunks is reported a few
// times, spaced out, and the last report still carries the whole body.
TEST_F(HttpClientTest, ProgressReportsAreSpacedOutAndTheLastCarriesTheWholeBody) {
    std::vector<std::uint64_t> seen;
    // A plain counter will do: the worker changes it during the request, and the test reads it
    // after `fetch` has returned with the outcome.
    std::size_t chunks = 0;
    HttpHandlers handlers;
    handlers.onChunk = [&chunks](const HttpResponseHead&, std::string_view,
                                 std::uint64_t) -> Status<std::string> {
        ++chunks;
        return Ok{};
    };
    handlers.onProgress = [&seen](const HttpProgress& p) { seen.push_back(p.receivedBytes); };
    auto started = std::chrono::steady_clock::now();
    HttpResult result = fetch(get(s_server->catalogueUrl("generate=5000")), std::move(handlers));
    // The allowed number of reports grows with the time the request really took, so a slow machine
    // does not break the test. For 230 ms the limit is 2 + 230 / 50 = 6.
    auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - started)
                         .count();
    ASSERT_TRUE(result.ok());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), result->bodyBytes);
    // Makes sure that there was something to thin out; with few chunks the limit on reports would
    // prove nothing.
    EXPECT_GT(chunks, 20u);
    // One report when the body starts, one per 50 ms after, and the last count.
    EXPECT_LE(seen.size(), static_cast<std::size_t>(2 + elapsedMs / 50))
        << chunks << " chunks in " << elapsedMs << " ms";
}

// After `cancel` neither progress nor the outcome may reach the handlers, even if the worker had
// begun the transfer. The request uses `stall-body`, so it can't complete normally before it is
// cancelled.
TEST_F(HttpClientTest, CancelledRequestRunsNoHandlerAndTheClientGoesOn) {
    bool called = false;
    HttpHandlers handlers;
    handlers.onDone = [&called](HttpResult) { called = true; };
    handlers.onProgress = [&called](const HttpProgress&) { called = true; };
    HttpRequestId id = client.start(get(s_server->catalogueUrl("stall-body")), std::move(handlers));
    client.cancel(id);
    client.cancel(id);  // twice is harmless

    // A second request shows that the client is still usable, and it gives the cancelled one time
    // to deliver something by mistake. Running the pending tasks then brings out what might still
    // be queued.
    HttpResult next = fetch(get(s_server->catalogueUrl()));
    EXPECT_TRUE(next.ok());
    loop.runPending();
    EXPECT_FALSE(called);
}

TEST_F(HttpClientTest, ShutdownAbortsInFlightRequestsWithoutRunningHandlers) {
    // Declared outside the block, because it has to outlive the client and still hold the client's
    // queued tasks afterwards.
    HoldingLoop holding;
    bool called = false;
    auto started = std::chrono::steady_clock::now();
    {
        CurlHttpClient shortLived(holding);
        // One request waits for its head and the other is stuck within its body, so shutdown is
        // tried in both phases of a transfer.
        for (const char* faults : {"stall", "stall-body"}) {
            HttpHandlers handlers;
            handlers.onDone = [&called](HttpResult) { called = true; };
            shortLived.start(get(s_server->catalogueUrl(faults)), std::move(handlers));
        }
        // A request that fails at once; its outcome is still queued when the client goes.
        HttpHandlers handlers;
        handlers.onDone = [&called](HttpResult) { called = true; };
        shortLived.start(get("file:///nothing"), std::move(handlers));
        // Waits until the refused `file:` request has queued its outcome. The client is destroyed
        // at the end of this block, so without the wait that task might not exist yet and the case
        // would go untested.
        ASSERT_TRUE(holding.waitUntil([](std::size_t posted) { return posted >= 1; }));
    }
    // The stalled transfers would hold for the 30 s low-speed window; a client that goes
    // away must abort them instead. The bound only catches a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // Runs the outcome left in the queue after its client is gone. The task must notice this and
    // leave the handler alone.
    holding.runAll();
    EXPECT_FALSE(called);
}

// Needs a server of its own, as the suite's shared one is reached by plain HTTP. The certificate
// is correct in form but signed by itself, and the client must refuse the connection.
TEST(HttpClientTls, UntrustedCertificateIsRefused) {
    // The process id keeps test processes running at the same time out of each other's directory.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kl-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string cert = (dir / "cert.pem").string();
    std::string key = (dir / "key.pem").string();
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key + "' -out '" + cert + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make a certificate";

    // The result owns the server, which lives to the end of the test, longer than the client
    // declared after it.
    auto server = test::DevServerProcess::start({"--tls-cert", cert, "--tls-key", key});
    ASSERT_TRUE(server) << server.error();
    ASSERT_THAT((*server)->origin(), ::testing::StartsWith("https://"));

    ManualLoop loop;
    CurlHttpClient client(loop);
    std::optional<HttpResult> outcome;
    HttpRequest request;
    request.url = (*server)->catalogueUrl();
    client.start(std::move(request), HttpHandlers{nullptr, nullptr, [&](HttpResult result) {
                                                      outcome = std::move(result);
                                                  }});
    ASSERT_TRUE(loop.runUntil([&] { return outcome.has_value(); }));
    ASSERT_FALSE(outcome->ok()) << "a self-signed certificate must not be trusted";
    // The handshake fails before any HTTP is exchanged, so this counts as no response. The message
    // has to name the certificate, to tell it from an ordinary connection failure.
    EXPECT_EQ(outcome->error().kind, HttpErrorKind::NoResponse);
    EXPECT_THAT(outcome->error().message, HasSubstr("certificate"));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kl
