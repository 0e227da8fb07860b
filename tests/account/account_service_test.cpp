// The demo account service of kitelane-devserver, through the hub's own account requests:
// accounts and sessions, the validation of every input, who may see what, and the staff
// commands that answer and close tickets.

#include <regex>

#include <gtest/gtest.h>

#include "account/feedback.h"
#include "account/service_client.h"
#include "account/session.h"
#include "account/text.h"
#include "base/encoding.h"
#include "core/local_state.h"
#include "devserver/account_store.h"
#include "platform/http_curl.h"
#include "platform/manual_loop.h"
#include "tests/account/account_rig.h"
#include "tests/account/admin_process.h"
#include "tests/state/temp_folder.h"
#include "tests/support/devserver_process.h"

namespace kl {
namespace {

// Drives a running devserver over HTTP with the hub's own request functions, then compares the
// answers, the texts a user would read and what the admin commands leave in the database. One
// server process and one SQLite file serve the whole suite, so accounts and tickets outlive the
// test that made them, and a test that needs an account registers an address of its own. The loop,
// the HTTP client and the transport are new for each test. The request helpers start a request,
// run the loop until the callback has stored its outcome and return that, so a test reads as a
// plain sequence of steps.
class DemoAccountService : public ::testing::Test {
protected:
    // Runs once, before the first test. The folder comes first because the database path lies
    // inside it and goes to the server on its command line. release() hands the process object to
    // a raw static pointer, which TearDownTestSuite deletes.
    static void SetUpTestSuite() {
        s_folder = new testing::TempFolder();
        s_database = (s_folder->path() / "accounts.sqlite").string();
        // A low work factor keeps the many sign-ins of these tests quick; the default is
        // 600,000.
        auto started = test::DevServerProcess::start(
            {"--account-db", s_database, "--password-iterations", "1000"});
        ASSERT_TRUE(started) << started.error();
        s_server = std::move(started).value().release();
    }
    // The server object goes before the folder, since the database it works on lies in that
    // folder.
    static void TearDownTestSuite() {
        delete s_server;
        delete s_folder;
    }

    // Only the server's address and the token are set; the other settings keep their defaults.
    // Registration and sign-in use the empty token, as they have none yet.
    HubSettings settings(std::string token = "") const {
        HubSettings s;
        s.remoteAuthorizationBaseUrl = s_server->origin();
        s.remoteAuthorizationAccessToken = std::move(token);
        return s;
    }

    // Turns the callback style into a return value: the callback stores its result in a local
    // variable and the loop runs until it is there. The optional keeps "no answer yet" apart from
    // a refusal, which is an outcome too.
    AccountResult<Json> post(std::string_view path, Json body, std::string token = "") {
        std::optional<AccountResult<Json>> outcome;
        accountJsonRequest(transport, settings(token), std::string(path), HttpMethod::Post,
                           std::move(body), false,
                           [&](AccountResult<Json> r) { outcome = std::move(r); });
        EXPECT_TRUE(loop.runUntil([&] { return outcome.has_value(); }));
        return std::move(*outcome);
    }
    // The token has no default here, unlike in post: the callers read ticket lists, and what those
    // hold depends on who asks.
    AccountResult<Json> get(std::string_view path, std::string token) {
        std::optional<AccountResult<Json>> outcome;
        accountJsonRequest(transport, settings(token), std::string(path), HttpMethod::Get,
                           std::nullopt, true,
                           [&](AccountResult<Json> r) { outcome = std::move(r); });
        EXPECT_TRUE(loop.runUntil([&] { return outcome.has_value(); }));
        return std::move(*outcome);
    }
    // The same waiting pattern for the multipart requests that create tickets and replies. The
    // body is taken by value, so a const table row can be passed: it is copied before the
    // parameter is moved from.
    AccountResult<Json> form(std::string_view path, FormBody body, std::string token) {
        std::optional<AccountResult<Json>> outcome;
        accountMultipartRequest(transport, settings(token), std::string(path), std::move(body),
                                [&](AccountResult<Json> r) { outcome = std::move(r); });
        EXPECT_TRUE(loop.runUntil([&] { return outcome.has_value(); }));
        return std::move(*outcome);
    }
    // Answers raw bytes with a content type instead of JSON. The id is escaped because it must
    // stay one segment of the path, even if it holds a "/".
    AccountResult<AccountAttachmentData> fetch(std::string_view id, std::string token) {
        std::optional<AccountResult<AccountAttachmentData>> outcome;
        accountAttachmentRequest(
            transport, settings(token),
            "/api/client/feedback-attachments/" + encodeUriComponent(id),
            [&](AccountResult<AccountAttachmentData> r) { outcome = std::move(r); });
        EXPECT_TRUE(loop.runUntil([&] { return outcome.has_value(); }));
        return std::move(*outcome);
    }

    // Registers a new account and answers its token.
    std::string registered(const std::string& email, const std::string& password = "password1") {
        // Works once per address: the suite shares one database, and a second registration of the
        // same address is refused with 409.
        AccountResult<Json> result = post(
            kRegisterPath, registrationRequestBody("KL-WIN-0123456789ABCDEF", email, password));
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. A failure is recorded with the address, and the caller gets an empty
        // token.
        EXPECT_TRUE(result) << email;
        return result ? jsonString(*result, "accessToken").value_or("") : "";
    }

    // Goes through the hub's own form builder, but fills the draft directly instead of with
    // addAttachments. The client's limits on number, size and type of images therefore do not
    // apply, and bad input reaches the server.
    static FormBody ticketForm(std::string content, std::vector<AttachmentFile> files = {},
                               std::string type = "usage_issue") {
        FeedbackDraft draft;
        draft.content = std::move(content);
        draft.type = std::move(type);
        for (AttachmentFile& file : files) {
            // The images can share one local id, because it does not become a part of the form.
            draft.attachments.push_back(PendingAttachment{"local", std::move(file)});
        }
        return feedbackTicketForm(draft, "KL-WIN-0123456789ABCDEF", "zh-CN");
    }

    // The text a failure would show in zh-CN.
    static std::string shown(const AccountFailure& failure) {
        // The marker is the same in both languages and equals none of the expected texts, so a
        // comparison with shown() cannot succeed by way of it.
        return accountErrorText(failure, "zh-CN", LocalizedText::of("(other)", "(other)"));
    }
    // Gives the metadata of a service error, which the tests compare with an object holding just
    // the status. Another kind of failure, or an error without metadata, gives nullopt, which
    // equals no such object, so the comparison fails cleanly.
    static std::optional<Json> statusOf(const AccountFailure& failure) {
        const auto* error = std::get_if<AccountServiceError>(&failure);
        return error != nullptr ? error->metadata : std::nullopt;
    }

    // Shared by the whole suite. They are pointers so that the objects are made and deleted in the
    // two suite hooks and not at program start and exit.
    static testing::TempFolder* s_folder;
    static std::string s_database;
    static test::DevServerProcess* s_server;
    // The order counts: http is built from the loop and transport from both, and members are
    // destroyed in reverse, so none outlives what it was given.
    ManualLoop loop;
    CurlHttpClient http{loop};
    AccountTransport transport{loop, http};
};

testing::TempFolder* DemoAccountService::s_folder = nullptr;
std::string DemoAccountService::s_database;
test::DevServerProcess* DemoAccountService::s_server = nullptr;

TEST_F(DemoAccountService, RegistrationAndSignIn) {
    // The account made here is needed by the rest of the test: the cases of a taken address and a
    // wrong password, and both later sign-ins, rely on it.
    AccountResult<Json> created =
        post(kRegisterPath,
             registrationRequestBody("KL-WIN-0123456789ABCDEF", "Ada@Example.com", "password1"));
    ASSERT_TRUE(created) << shown(created.error());
    // The label keeps the capitals as typed, although the address is matched without regard to
    // case further down. Comparing the entire object also catches a field too many.
    EXPECT_EQ((*created)["authorization"],
              parseJson(R"({"apiMode":"remote","auth":{"status":"remote-authenticated",)"
                        R"("accountLabel":{"zh-CN":"Ada@Example.com","en-US":"Ada@Example.com"},)"
                        R"("deviceId":"KL-WIN-0123456789ABCDEF"}})")
                  .value());

    struct Failure {
        const char* name;
        std::string_view path;
        Json body;
        int status;
        const char* text;
    };
    // A wrong password and an unknown address get the same status and the same sentence, so the
    // answer does not tell which addresses have accounts. shown() asks for zh-CN in each row; that
    // one row still expects English shows that the service answers in the locale of the sign-in
    // body. "1234567" has 7 characters, one below the minimum of 8.
    const Failure failures[] = {
        {"taken, in another case", kRegisterPath,
         registrationRequestBody("KL-WIN-1", "ada@example.COM", "password2"), 409,
         "该邮箱已注册，请直接登录。"},
        {"not an address", kRegisterPath, registrationRequestBody("KL-WIN-1", "ada", "password1"),
         400, "请输入有效的邮箱地址。"},
        {"a password of 7", kRegisterPath,
         registrationRequestBody("KL-WIN-1", "bob@example.com", "1234567"), 400,
         "密码至少需要 8 个字符。"},
        {"wrong password, English", kLoginPath,
         signInRequestBody("KL-WIN-1", "ada@example.com", "en-US", "password9"), 401,
         "The e-mail address or password is incorrect."},
        {"unknown address, Chinese", kLoginPath,
         signInRequestBody("KL-WIN-1", "nobody@example.com", "zh-CN", "password1"), 401,
         "邮箱或密码不正确。"},
        {"not JSON", kLoginPath, Json("text"), 400, "请求格式不正确。"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        AccountResult<Json> outcome = post(f.path, f.body);
        // ASSERT, because error() is read below and exists only in a refused outcome.
        ASSERT_FALSE(outcome);
        EXPECT_EQ(shown(outcome.error()), f.text);
        EXPECT_EQ(statusOf(outcome.error()), (Json{{"status", f.status}}));
    }

    AccountResult<Json> first = post(
        kLoginPath, signInRequestBody("KL-OTHER-DEVICE", "ada@example.com", "en-US", "password1"));
    AccountResult<Json> second =
        post(kLoginPath, signInRequestBody("bad id", "ada@example.com", "en-US", "password1"));
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    std::string token1 = jsonString(*first, "accessToken").value_or("");
    std::string token2 = jsonString(*second, "accessToken").value_or("");
    // 32 bytes are 256 bits; at 6 bits per character they need 43 characters, and the alphabet has
    // no "=" for padding. regex_match has to cover the whole token, so a longer one fails too.
    static const std::regex kToken("[A-Za-z0-9_-]{43}");  // 32 random bytes
    EXPECT_TRUE(std::regex_match(token1, kToken)) << token1;
    EXPECT_NE(token1, token2);
    EXPECT_EQ((*first)["authorization"]["auth"]["deviceId"], "KL-OTHER-DEVICE");
    // A device id the service cannot use is answered with the one the account was made on.
    EXPECT_EQ((*second)["authorization"]["auth"]["deviceId"], "KL-WIN-0123456789ABCDEF");
}

TEST_F(DemoAccountService, PasswordsAreStoredOnlyAsSaltedSlowHashes) {
    registered("hash-check@example.com", "correct horse");
    // Opens the database file beside the running server, to look at what is really stored and not
    // at what the service says about it.
    auto opened = devserver::AccountStore::open(s_database);
    ASSERT_TRUE(opened) << opened.error();
    auto account = (*opened)->findAccount("hash-check@example.com");
    // Two questions in one: whether the lookup worked, and whether it found an account.
    ASSERT_TRUE(account && *account);
    auto stored = (*opened)->passwordHash((*account)->id);
    ASSERT_TRUE(stored);
    // 1000 is the value SetUpTestSuite passed as --password-iterations. The work factor is stored
    // with each hash, and verifyPassword, which gets only the password and this string, can take
    // it from there.
    EXPECT_TRUE(stored->starts_with("pbkdf2-sha256$1000$")) << *stored;
    EXPECT_EQ(stored->find("correct horse"), std::string::npos);
    EXPECT_TRUE(devserver::verifyPassword("correct horse", *stored));
    EXPECT_FALSE(devserver::verifyPassword("correct horsE", *stored));
    // A stored value that is not in the hash format counts as a mismatch, not as an error.
    EXPECT_FALSE(devserver::verifyPassword("correct horse", "plain"));
    // The same password hashes differently each time (a new salt), and the default work
    // factor is the slow one.
    std::string again = devserver::hashPassword("correct horse", 1000);
    EXPECT_NE(again, *stored);
    EXPECT_TRUE(devserver::verifyPassword("correct horse", again));
    EXPECT_EQ(devserver::kDefaultPasswordIterations, 600'000u);
}

TEST_F(DemoAccountService, TicketsNeedAValidToken) {
    // The server never issued this token. The refusal has the same text and status as the one for
    // an ended session.
    AccountResult<Json> list = get("/api/client/feedback-tickets?take=50", "made-up-token");
    ASSERT_FALSE(list);
    EXPECT_EQ(shown(list.error()), "登录状态已失效，请重新登录。");
    EXPECT_EQ(statusOf(list.error()), (Json{{"status", 401}}));
}

TEST_F(DemoAccountService, CreatingValidatesEveryInput) {
    std::string token = registered("validate@example.com");
    using test::imageFile;
    const std::size_t kMiB = 1024 * 1024;
    // GIF bytes under the media type of a PNG. The declared type alone would pass, so a refusal
    // shows that the service looks at the content.
    AttachmentFile gifAsPng = imageFile("gif", 20);
    gifAsPng.mediaType = "image/png";
    struct Case {
        const char* name;
        FormBody body;
        int status;
        const char* text;
    };
    // Each row breaks one rule and keeps to the others, so the status tells which check refused
    // it: 400 for text, type and number of images, 413 for size, 415 for format. The values lie
    // just past the limits: one character where two are needed, four images where three are
    // allowed, and 5,242,881 bytes where 5,242,880 are still accepted, as the conversation test
    // shows.
    const Case cases[] = {
        {"one character", ticketForm("a"), 400, "反馈内容至少需要 2 个字符。"},
        {"unknown type", ticketForm("hello", {}, "praise"), 400, "请选择反馈类型。"},
        {"four images",
         ticketForm("hello", {imageFile("png", 10), imageFile("png", 10), imageFile("png", 10),
                              imageFile("png", 10)}),
         400, "每次最多添加 3 张图片。"},
        {"an image over 5 MiB", ticketForm("hello", {imageFile("png", 5 * kMiB + 1)}), 413,
         "单张图片不能超过 5MB。"},
        {"a GIF sent as a PNG", ticketForm("hello", {gifAsPng}), 415,
         "只支持 PNG、JPG、WebP 或 GIF 图片。"},
        {"a bitmap", ticketForm("hello", {imageFile("bmp", 10)}), 415,
         "只支持 PNG、JPG、WebP 或 GIF 图片。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccountResult<Json> outcome = form(kFeedbackTicketsPath, c.body, token);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(shown(outcome.error()), c.text);
        EXPECT_EQ(statusOf(outcome.error()), (Json{{"status", c.status}}));
    }
    // A refused request must leave nothing behind, so the list of this new account is still empty.
    AccountResult<Json> list = get("/api/client/feedback-tickets?take=50", token);
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, Json::array());
}

TEST_F(DemoAccountService, TheWholeConversationOfATicket) {
    using test::imageFile;
    std::string token = registered("conversation@example.com");
    std::string stranger = registered("stranger@example.com");
    // Exactly the size limit, so it has to be accepted.
    AttachmentFile webp = imageFile("webp", 5 * 1024 * 1024);
    AccountResult<Json> created = form(
        kFeedbackTicketsPath,
        ticketForm("  截图识别\n不工作  ", {imageFile("png", 100), imageFile("jpeg", 200), webp}),
        token);
    ASSERT_TRUE(created) << shown(created.error());
    std::optional<FeedbackTicket> ticket = feedbackTicketFromJson(*created);
    ASSERT_TRUE(ticket);
    EXPECT_EQ(ticket->status, "open");
    // The sizes are checked with ASSERT because the lines after them index into the lists.
    ASSERT_EQ(ticket->messages.size(), 1u);
    // White space around the text goes, but the line break inside it stays.
    EXPECT_EQ(ticket->messages[0].content, "截图识别\n不工作");
    EXPECT_EQ(ticket->messages[0].authorType, "user");
    ASSERT_EQ(ticket->messages[0].attachments.size(), 3u);
    EXPECT_EQ(ticket->messages[0].attachments[2].sizeBytes, 5 * 1024 * 1024);
    // Index 1 is the JPEG, as attachments keep the order in which they were sent.
    std::string attachmentId = ticket->messages[0].attachments[1].id;

    AccountResult<AccountAttachmentData> image = fetch(attachmentId, token);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->bytes, test::imageBytes("jpeg", 200));
    EXPECT_EQ(image->contentType, "image/jpeg");

    // Nobody else sees it.
    AccountResult<AccountAttachmentData> foreign = fetch(attachmentId, stranger);
    ASSERT_FALSE(foreign);
    // Worded as for an attachment that does not exist, and the reply below gets 404 likewise, so
    // neither answer admits that the ticket belongs to somebody else.
    EXPECT_EQ(shown(foreign.error()), "附件不存在。");
    AccountResult<Json> foreignList = get("/api/client/feedback-tickets?take=50", stranger);
    ASSERT_TRUE(foreignList);
    EXPECT_EQ(*foreignList, Json::array());
    std::string messagesPath =
        std::string(kFeedbackTicketsPath) + "/" + encodeUriComponent(ticket->id) + "/messages";
    AccountResult<Json> foreignReply =
        form(messagesPath, feedbackReplyForm({"hijack", {}}), stranger);
    ASSERT_FALSE(foreignReply);
    EXPECT_EQ(statusOf(foreignReply.error()), (Json{{"status", 404}}));

    // The user adds to it; staff answer; staff close it; then it takes no more.
    AccountResult<Json> replied = form(messagesPath, feedbackReplyForm({"补充信息", {}}), token);
    ASSERT_TRUE(replied) << shown(replied.error());
    // The status tells who wrote last: user_replied here, answered once staff have replied.
    EXPECT_EQ((*replied)["status"], "user_replied");

    // A separate process writes to the database the server is working on. The next list request
    // must show the answer without a restart.
    test::ProcessOutcome answered = test::runDevServerAdmin(
        {"reply", "--db", s_database, "--ticket", ticket->id, "--content", "已修复，请更新。"});
    EXPECT_EQ(answered.status, 0);
    AccountResult<Json> list = get("/api/client/feedback-tickets?take=50", token);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    std::optional<FeedbackTicket> seen = feedbackTicketFromJson((*list)[0]);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->status, "answered");
    // The opening text, the user's addition and the staff answer, oldest first. The stranger's
    // refused reply is not among them.
    ASSERT_EQ(seen->messages.size(), 3u);
    EXPECT_EQ(seen->messages[2].authorType, kSiteOwnerAuthor);
    EXPECT_EQ(seen->messages[2].content, "已修复，请更新。");

    test::ProcessOutcome closed = test::runDevServerAdmin(
        {"close", "--db", s_database, "--ticket", ticket->id, "--reason", "问题已解决"});
    EXPECT_EQ(closed.status, 0);
    AccountResult<Json> refused = form(messagesPath, feedbackReplyForm({"还有问题", {}}), token);
    ASSERT_FALSE(refused);
    EXPECT_EQ(shown(refused.error()), "工单已关闭，不能继续回复。");
    // 409 and not 404: the ticket is still the user's own and stays in the list, it only takes no
    // more messages.
    EXPECT_EQ(statusOf(refused.error()), (Json{{"status", 409}}));
    list = get("/api/client/feedback-tickets?take=50", token);
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)[0]["status"], "closed");
    EXPECT_EQ((*list)[0]["closedReason"], "问题已解决");

    // The suite shares the database, so the test looks for the line of its own ticket, with tabs
    // between id, status and type, and does not compare the whole output.
    test::ProcessOutcome listed = test::runDevServerAdmin({"list", "--db", s_database});
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(listed.out.find(ticket->id + "\tclosed\tusage_issue"), std::string::npos)
        << listed.out;
}

TEST_F(DemoAccountService, EndedSessionsAnswerAsAnExpiredSignIn) {
    std::string token = registered("ended@example.com");
    // Shows that the token worked before, so that the 401 below can be put down to the ended
    // sessions.
    ASSERT_TRUE(get("/api/client/feedback-tickets?take=50", token));

    // The command names no account, so a test must not count on a token it got before this ran.
    test::ProcessOutcome ended = test::runDevServerAdmin({"end-sessions", "--db", s_database});
    EXPECT_EQ(ended.status, 0);
    AccountResult<Json> refused = get("/api/client/feedback-tickets?take=50", token);
    ASSERT_FALSE(refused);
    EXPECT_EQ(shown(refused.error()), "登录状态已失效，请重新登录。");
    EXPECT_EQ(statusOf(refused.error()), (Json{{"status", 401}}));

    // Signing in again gives a token that works.
    AccountResult<Json> again = post(
        kLoginPath,
        signInRequestBody("KL-WIN-0123456789ABCDEF", "ended@example.com", "zh-CN", "password1"));
    ASSERT_TRUE(again);
    EXPECT_TRUE(get("/api/client/feedback-tickets?take=50",
                    jsonString(*again, "accessToken").value_or("")));
}

TEST_F(DemoAccountService, AdminCommandRefusals) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // Status 1 means a well-formed command for an unknown ticket; status 2 means the command line
    // itself is wrong, by a required option left out, an unknown status value or an unknown
    // command. close without --reason gives 1, so the reason is optional, whereas reply without
    // --content gives 2.
    const Case cases[] = {
        {{"reply", "--db", s_database, "--ticket", "FT-none", "--content", "x"}, 1},
        {{"close", "--db", s_database, "--ticket", "FT-none"}, 1},
        {{"reply", "--db", s_database, "--ticket", "FT-none"}, 2},
        {{"status", "--db", s_database, "--ticket", "FT-none", "--status", "finished"}, 2},
        {{"reply", "--ticket", "FT-none", "--content", "x"}, 2},
        {{"shout", "--db", s_database, "--ticket", "x"}, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(test::runDevServerAdmin(c.args).status, c.status) << c.args[0];
    }
}

}  // namespace
}  // namespace kl
