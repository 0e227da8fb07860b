// Windows-only parts of platform/, run under Wine: UTF-16 text at the edge of the API, the
// system's messages, and the remembered password under the data-protection API.

#include <windows.h>
// dpapi.h after windows.h.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <dpapi.h>
#include <gtest/gtest.h>

#include "base/unicode_text.h"
#include "platform/manual_loop.h"
#include "platform/secret_store_win32.h"
#include "platform/text_win32.h"

namespace kl {
namespace {

namespace fs = std::filesystem;

TEST(Win32Text, Utf8AndUtf16RoundTripAndLoneSurrogatesStayVisible) {
    struct Case {
        std::wstring utf16;
        std::string utf8;
    };
    // The last case passes its length, 3 + 1 + 6 = 10 units, because building a string from the
    // bare literal would stop at the NUL and test only "nul".
    const Case cases[] = {
        {L"", ""},
        {L"plain ascii", "plain ascii"},
        {L"\u00E9t\u00E9", "été"},
        {L"\u622A\u56FE\u6587\u5B57\u8BC6\u522B", "截图文字识别"},
        {L"\U0001F600 pair", "😀 pair"},
        {std::wstring(L"nul\0inside", 10), std::string("nul\0inside", 10)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(win32::narrow(c.utf16), c.utf8);
        EXPECT_EQ(win32::widen(c.utf8), c.utf16) << c.utf8;
    }
    // A surrogate without its partner keeps its own three bytes, which are not UTF-8.
    for (std::wstring lone :
         {std::wstring(L"a\xD800"), std::wstring(L"\xDC00z"), std::wstring(L"\xDBFF\xDBFF")}) {
        EXPECT_FALSE(isValidUtf8(win32::narrow(lone)));
    }
    // Worked through for U+D800: the top four bits 1101 give ED, the middle six 100000 give A0 and
    // the low six 000000 give 80.
    EXPECT_EQ(win32::narrow(L"a\xD800"), "a\xED\xA0\x80");
    // Bytes that are not UTF-8 become U+FFFD, one for each byte that starts nothing.
    EXPECT_EQ(win32::widen("a\xFF"
                           "b\xC3"),
              L"a\uFFFDb\uFFFD");
}

TEST(Win32Text, SystemMessagesHaveNoLineBreakAndUnknownCodesHaveNone) {
    std::string accessDenied = win32::systemMessage(ERROR_ACCESS_DENIED);
    // Stops the test here on an empty message, since back() below needs at least one character.
    ASSERT_FALSE(accessDenied.empty());
    // Windows ends its message texts with a line break, which would split a message embedded in a
    // longer line.
    EXPECT_EQ(accessDenied.find_first_of("\r\n"), std::string::npos);
    EXPECT_NE(accessDenied.back(), ' ');
    EXPECT_EQ(win32::systemMessage(0x2AAAAAAA), "");
}

// Gives each test its own folder, a loop to deliver replies, and blocking wrappers around the
// store's callback interface. The process id and tick count in the folder name keep parallel runs
// apart.
class DpapiStore : public ::testing::Test {
protected:
    DpapiStore() {
        wchar_t buffer[MAX_PATH + 1];
        DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
        // The returned length leaves out the terminator, so the path is built from exactly that
        // many units.
        folder = fs::path(std::wstring(buffer, length)) /
                 ("kitelane-dpapi-" + std::to_string(::GetCurrentProcessId()) + "-" +
                  std::to_string(::GetTickCount64()));
        // Neither folder is created here, so a first store succeeds only if the store makes the
        // missing parents itself.
        file = folder / "nested" / kProtectedPasswordFileName;
    }
    ~DpapiStore() override {
        std::error_code ignored;
        // The error_code overload reports failure without throwing, which matters in a destructor.
        fs::remove_all(folder, ignored);
    }

    // Runs one operation and waits for its reply on the loop.
    template <class Reply, class Start>
    Reply await(Start start) {
        // The callback writes into this local by reference, so the loop has to deliver the reply
        // before await returns. The optional tells "not yet" from any reply, including a failed
        // one.
        std::optional<Reply> reply;
        start([&](Reply r) { reply = std::move(r); });
        EXPECT_FALSE(reply.has_value()) << "a reply never arrives inside the call";
        EXPECT_TRUE(loop.runUntil([&] { return reply.has_value(); }));
        return std::move(*reply);
    }
    SecretStore::LookupReply lookup(SecretStore& store) {
        // Reply appears in no parameter of await, so it cannot be deduced and each wrapper names
        // it.
        return await<SecretStore::LookupReply>([&](auto done) { store.lookup(done); });
    }
    SecretStore::WriteReply put(SecretStore& store, std::string value) {
        return await<SecretStore::WriteReply>(
            [&](auto done) { store.store(std::move(value), done); });
    }
    SecretStore::WriteReply clear(SecretStore& store) {
        return await<SecretStore::WriteReply>([&](auto done) { store.clear(done); });
    }

    std::string fileBytes() const {
        // Binary mode keeps Windows from translating line ends inside the blob. A missing file
        // reads as an empty string, so callers check for that first.
        std::ifstream in(file, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    // Stores are locals of the test bodies, so this member outlives every store that was given it.
    ManualLoop loop;
    fs::path folder;
    fs::path file;
};

TEST_F(DpapiStore, StoresLooksUpReplacesAndClears) {
    std::unique_ptr<SecretStore> store = makeDpapiStore(loop, file);
    SecretStore::LookupReply nothing = lookup(*store);
    ASSERT_TRUE(nothing.ok()) << nothing.error();
    // A lookup has three outcomes: a failure, success with nullopt when nothing is stored, and
    // success with a string.
    EXPECT_EQ(*nothing, std::nullopt);
    EXPECT_TRUE(clear(*store).ok()) << "nothing to remove is fine";

    SecretStore::WriteReply stored = put(*store, "pässwörd with spaces 密码");
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(*lookup(*store), "pässwörd with spaces 密码");
    // Another store on the same file (the next start of the hub) finds it too.
    EXPECT_EQ(*lookup(*makeDpapiStore(loop, file)), "pässwörd with spaces 密码");

    ASSERT_TRUE(put(*store, "replaced").ok());
    EXPECT_EQ(*lookup(*store), "replaced");
    EXPECT_EQ(put(*store, "").ok(), true);
    // An optional without a value never equals "", so this fails if the store treats an empty
    // password as none.
    EXPECT_EQ(*lookup(*store), "") << "an empty password is still a stored one";

    ASSERT_TRUE(clear(*store).ok());
    EXPECT_EQ(*lookup(*store), std::nullopt);
    EXPECT_FALSE(fs::exists(file));
    // The iterator throws if the folder is gone, so this also relies on clear leaving the folder
    // in place.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
              0)
        << "no temporary file is left";
}

TEST_F(DpapiStore, TheFileHoldsNoPlainTextAndOpensOnlyWithTheHubsEntropy) {
    const std::string password = "correct horse battery staple";
    std::unique_ptr<SecretStore> store = makeDpapiStore(loop, file);
    ASSERT_TRUE(put(*store, password).ok());
    const std::string sealed = fileBytes();
    ASSERT_FALSE(sealed.empty());
    EXPECT_EQ(sealed.find(password), std::string::npos);
    // Windows text is UTF-16, so the password is searched for in that form as well: 28 characters,
    // 56 bytes.
    const std::wstring wide = win32::widen(password);
    EXPECT_EQ(sealed.find(std::string(reinterpret_cast<const char*>(wide.data()),
                                      wide.size() * sizeof(wchar_t))),
              std::string::npos);

    DATA_BLOB in{static_cast<DWORD>(sealed.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(sealed.data()))};
    DATA_BLOB out{};
    // The third argument is the optional entropy, null here. The flag makes the call fail instead
    // of showing a prompt, which would hang an unattended run.
    EXPECT_FALSE(::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr,
                                      CRYPTPROTECT_UI_FORBIDDEN, &out))
        << "the blob opened without the hub's entropy";
    // Only reached with a buffer when the expectation above failed; the caller owns it then.
    if (out.pbData != nullptr) {
        ::LocalFree(out.pbData);
    }
}

TEST_F(DpapiStore, ABlobThatCannotBeDecryptedIsAFailureNotAnEmptyPassword) {
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // lookup.
    std::ofstream(file, std::ios::binary) << "not a protected blob";
    std::unique_ptr<SecretStore> store = makeDpapiStore(loop, file);
    SecretStore::LookupReply reply = lookup(*store);
    ASSERT_FALSE(reply.ok());
    EXPECT_NE(reply.error().find("the remembered password cannot be decrypted"), std::string::npos)
        << reply.error();
    EXPECT_NE(reply.error().find("(os error "), std::string::npos) << reply.error();
    // Storing again replaces the unreadable blob.
    ASSERT_TRUE(put(*store, "fresh").ok());
    EXPECT_EQ(*lookup(*store), "fresh");
}

TEST_F(DpapiStore, RepliesArriveOnTheLoopInCallOrder) {
    std::unique_ptr<SecretStore> store = makeDpapiStore(loop, file);
    // Queues four operations without running the loop between them. The looked-up value checks the
    // order of the work itself, not just of the replies: had clear taken effect after the second
    // store, the last entry would be "lookup ?".
    std::vector<std::string> order;
    store->store("first", [&](SecretStore::WriteReply) { order.push_back("store first"); });
    store->clear([&](SecretStore::WriteReply) { order.push_back("clear"); });
    store->store("last", [&](SecretStore::WriteReply) { order.push_back("store last"); });
    store->lookup([&](SecretStore::LookupReply reply) {
        // The first star reaches the optional, the second its string; a failure and an absent
        // password both give "?".
        order.push_back("lookup " + (reply.ok() && *reply ? **reply : std::string("?")));
    });
    EXPECT_TRUE(order.empty());
    loop.runPending();
    EXPECT_EQ(order,
              (std::vector<std::string>{"store first", "clear", "store last", "lookup last"}));
}

TEST_F(DpapiStore, AFileWhereTheFolderBelongsFailsTheStoreWithTheSystemsText) {
    fs::create_directories(folder);
    // A plain file named like the needed folder makes creating that folder fail whatever rights
    // the user has.
    std::ofstream(folder / "nested", std::ios::binary) << "a file, not a folder";
    std::unique_ptr<SecretStore> store = makeDpapiStore(loop, file);
    SecretStore::WriteReply reply = put(*store, "secret");
    ASSERT_FALSE(reply.ok());
    EXPECT_NE(reply.error().find("storing the remembered password failed: "), std::string::npos)
        << reply.error();
    EXPECT_NE(reply.error().find("(os error "), std::string::npos) << reply.error();
}

}  // namespace
}  // namespace kl
