// How account service answers are read, and the texts of every failure.

#include "account/service_client.h"

#include <gtest/gtest.h>

namespace kl {
namespace {

// Unwraps the parse result without a check of its own, so it is meant for literals known to be
// valid JSON. Broken text goes to accountAnswerBody as a plain string instead.
Json parsed(std::string_view text) {
    return parseJson(text).value();
}

TEST(ServiceMessage, TheThreeFormsInOrder) {
    struct Case {
        const char* name;
        const char* body;
        // No value means that no usable text was found. An empty string in the answer is reported
        // the same way: the empty zh-CN row expects nullopt, not "".
        std::optional<std::string> expected;
    };
    // A list is judged by its first item alone, so [1,"second"] gives nothing although a string
    // follows. An empty message text counts as absent, which lets the lookup go on to
    // error.message and its zh-CN entry.
    const Case cases[] = {
        {"message text", R"({"message":"邮箱已注册"})", "邮箱已注册"},
        {"message list", R"({"message":["first","second"]})", "first"},
        {"message list starting with a number", R"({"message":[1,"second"]})", std::nullopt},
        {"empty message list", R"({"message":[]})", std::nullopt},
        {"error object, zh-CN taken", R"({"error":{"message":{"en-US":"E","zh-CN":"中"}}})", "中"},
        {"error object without zh-CN", R"({"error":{"message":{"en-US":"E"}}})", std::nullopt},
        {"error object, zh-CN not a string", R"({"error":{"message":{"zh-CN":7}}})", std::nullopt},
        {"error message as text", R"({"error":{"message":"flat"}})", std::nullopt},
        {"error as text", R"({"error":"fault: status 503"})", std::nullopt},
        {"empty message falls through to the error object",
         R"({"message":"","error":{"message":{"zh-CN":"中"}}})", "中"},
        {"message text wins over the error object",
         R"({"message":"m","error":{"message":{"zh-CN":"中"}}})", "m"},
        {"empty zh-CN", R"({"error":{"message":{"zh-CN":""}}})", std::nullopt},
        {"not an object", R"(["message"])", std::nullopt},
        {"nothing", "{}", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(accountServiceMessage(parsed(c.body)), c.expected) << c.name;
    }
}

// The data value replaces the answer only if the root is an object, ok is the boolean true and the
// data key exists. Otherwise the answer comes back whole.
TEST(Payload, TheEnvelopeNeedsOkAsTheBooleanTrueAndAData) {
    struct Case {
        const char* body;
        const char* payload;
    };
    // The presence of data decides, not its value: {"ok":true,"data":null} unwraps to null, while
    // {"ok":true} stays as it is.
    const Case cases[] = {
        {R"({"ok":true,"data":{"a":1}})", R"({"a":1})"},
        {R"({"ok":true,"data":null})", "null"},
        {R"({"ok":true,"data":[1,2]})", "[1,2]"},
        {R"({"ok":"true","data":{"a":1}})", R"({"ok":"true","data":{"a":1}})"},
        {R"({"ok":true})", R"({"ok":true})"},
        {R"({"ok":false,"data":1})", R"({"ok":false,"data":1})"},
        {R"([{"ok":true,"data":1}])", R"([{"ok":true,"data":1}])"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(accountPayload(parsed(c.body)), parsed(c.payload)) << c.body;
    }
}

// Text that fails to parse becomes {}, for which accountServiceMessage finds no message, so such
// an answer needs no separate path there.
TEST(AnswerBody, EmptyAndNonJsonTextCountAsAnEmptyObject) {
    EXPECT_EQ(accountAnswerBody(""), Json::object());
    EXPECT_EQ(accountAnswerBody("<html>oops</html>"), Json::object());
    EXPECT_EQ(accountAnswerBody("{\"a\":"), Json::object());
    // Valid JSON is kept even when its root is not an object.
    EXPECT_EQ(accountAnswerBody("[1]"), parsed("[1]"));
}

TEST(RequestUrl, BaseTrimmedAndTrailingSlashesDropped) {
    // The spaces must go first: the text ends in a blank, so its two slashes become trailing ones
    // only after the trim.
    EXPECT_EQ(accountRequestUrl(" https://a.test// ", "/api/client/auth/login"),
              "https://a.test/api/client/auth/login");
    EXPECT_EQ(accountRequestUrl("https://a.test/base/", "/x"), "https://a.test/base/x");
    EXPECT_EQ(accountRequestUrl("https://a.test", "/x"), "https://a.test/x");
}

TEST(Errors, EveryTextOfTheFailureTable) {
    struct Case {
        AccountServiceError error;
        const char* zh;
        const char* en;
        std::optional<Json> metadata;
    };
    // The service sends a single text, so accountServiceMessageError puts it in both languages;
    // the other rows have a text for each.
    const Case cases[] = {
        {accountUnavailableError(), "会员服务暂不可用，请稍后重试。",
         "The member service is unavailable. Please try again later.", std::nullopt},
        {accountSignInExpiredError(), "登录状态已失效，请重新登录。",
         "Your sign-in has expired. Please sign in again.", std::nullopt},
        {accountConnectionError("Connection refused"), "会员服务连接失败，请检查网络后重试。",
         "The member service connection failed. Check the network and try again.",
         Json{{"error", "Connection refused"}}},
        {accountStatusError(503), "会员服务暂不可用，错误码 503。",
         "The member service is temporarily unavailable. Error 503.", Json{{"status", 503}}},
        {accountAttachmentStatusError(404), "附件暂不可用，错误码 404。",
         "The attachment is unavailable. Error 404.", Json{{"status", 404}}},
        {accountServiceMessageError("邮箱或密码不正确。", 401), "邮箱或密码不正确。",
         "邮箱或密码不正确。", Json{{"status", 401}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.en);
        EXPECT_EQ(c.error.localizedMessage, LocalizedText::of(c.zh, c.en));
        EXPECT_EQ(c.error.metadata, c.metadata);
        EXPECT_EQ(c.error.message(), c.en);
    }
}

TEST(Errors, TextToShowAndTheGenericErrorForOtherFailures) {
    LocalizedText fallback = LocalizedText::of("回退", "Fallback");
    AccountFailure service = accountStatusError(500);
    // The other kind of AccountFailure is a bare string. Its text is not shown to the user, who
    // gets the fallback; it is kept in the metadata of the generic error.
    AccountFailure other = std::string("body broke off");

    EXPECT_EQ(accountErrorText(service, "en-US", fallback),
              "The member service is temporarily unavailable. Error 500.");
    EXPECT_EQ(accountErrorText(service, "zh-CN", fallback), "会员服务暂不可用，错误码 500。");
    EXPECT_EQ(accountErrorText(other, "en-US", fallback), "Fallback");
    EXPECT_EQ(accountErrorText(other, "zh-CN", fallback), "回退");

    // A failure that already is a service error passes through unchanged.
    EXPECT_EQ(asAccountServiceError(service), accountStatusError(500));
    AccountServiceError generic = asAccountServiceError(other);
    EXPECT_EQ(generic.localizedMessage,
              LocalizedText::of("远程授权流程异常，操作已停止。",
                                "The remote authorization flow failed, so the operation stopped."));
    // The extra parentheses are needed: the preprocessor does not group by braces, so the comma
    // inside Json{{...}} would split the macro argument.
    EXPECT_EQ(generic.metadata, (Json{{"error", "body broke off"}}));
}

}  // namespace
}  // namespace kl
