// What the HTTP client refuses to do on a server's word: leave https for http on a redirect,
// follow a redirect it was told not to follow, or expand a body it was told to take as it is.
// Real curl against the devserver (plain and TLS, with the test's own certificate trusted) and
// a one-answer socket server for answers the devserver does not give.

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/encoding.h"
#include "platform/http_curl.h"
#include "platform/manual_loop.h"
#include "tests/support/devserver_process.h"

namespace kl {
namespace {

using ::testing::HasSubstr;

// A loopback server that answers every connection with the same raw bytes and records the
// request heads it read.
class RawAnswerServer {
public:
    // The port in the zeroed address stays 0, so the kernel picks a free one and getsockname()
    // reads it back for url(). The thread starts last, when the socket already listens: a client
    // that connects before serve() reaches accept() waits in the backlog instead of being turned
    // away.
    explicit RawAnswerServer(std::string answer) : m_answer(std::move(answer)) {
        m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        ::listen(m_socket, 8);
        m_thread = std::thread([this] { serve(); });
    }
    // On Linux, shutting down the listening socket makes a blocked accept() fail, which is how
    // serve() learns to return. The join has to follow, since the thread uses the members until
    // then.
    ~RawAnswerServer() {
        ::shutdown(m_socket, SHUT_RDWR);
        ::close(m_socket);
        m_thread.join();
    }

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
    }
    // Returns a copy made under the lock, because serve() appends from its own thread. A head is
    // stored before its answer is written, so a test that has received an answer finds the
    // matching head here.
    std::vector<std::string> heads() const {
        std::lock_guard lock(m_mutex);
        return m_heads;
    }

private:
    void serve() {
        for (;;) {
            int connection = ::accept(m_socket, nullptr, nullptr);
            if (connection < 0) {
                return;
            }
            std::string head;
            char buffer[4096];
            // Returns false at end of stream and on a read error alike, so neither loop below can
            // spin on a connection the client has dropped.
            auto readMore = [&] {
                ssize_t got = ::read(connection, buffer, sizeof buffer);
                if (got > 0) {
                    head.append(buffer, static_cast<std::size_t>(got));
                }
                return got > 0;
            };
            while (head.find("\r\n\r\n") == std::string::npos && readMore()) {
            }
            // The body too, so that closing does not reset the connection under the answer.
            std::size_t end = head.find("\r\n\r\n");
            // Stays 0 for a request without the header, such as a plain GET, and the second loop
            // then has nothing more to wait for.
            std::size_t declared = 0;
            if (std::size_t at = head.find("Content-Length: "); at != std::string::npos) {
                // 16 is the length of "Content-Length: ", and stoul stops at the carriage return
                // after the digits. The search is case-sensitive.
                declared = std::stoul(head.substr(at + 16));
            }
            // The 4 is the blank line's "\r\n\r\n". With that found at offset 150 and a declared
            // body of 26 bytes, reading goes on until head holds 180. If the client left before
            // finishing its headers, end is npos and the loop is skipped.
            while (end != std::string::npos && head.size() < end + 4 + declared && readMore()) {
            }
            {
                std::lock_guard lock(m_mutex);
                m_heads.push_back(head);
            }
            std::string_view rest = m_answer;
            while (!rest.empty()) {
                // A write may take only part of the answer, so the view is advanced by what was
                // sent until it is empty.
                ssize_t sent = ::write(connection, rest.data(), rest.size());
                if (sent <= 0) {
                    break;
                }
                rest.remove_prefix(static_cast<std::size_t>(sent));
            }
            ::close(connection);
        }
    }

    std::string m_answer;
    int m_socket = -1;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_heads;
};

// Turns the callback interface into a blocking call: onDone fills the local outcome while this
// function runs the loop. It uses EXPECT rather than ASSERT because ASSERT needs a function that
// returns void.
HttpResult fetch(HttpClient& client, ManualLoop& loop, HttpRequest request) {
    std::optional<HttpResult> outcome;
    HttpHandlers handlers;
    handlers.onDone = [&outcome](HttpResult result) { outcome = std::move(result); };
    client.start(std::move(request), std::move(handlers));
    EXPECT_TRUE(loop.runUntil([&] { return outcome.has_value(); })) << "no outcome";
    if (!outcome) {
        // An error result keeps callers from dereferencing an empty optional. Its kind is the same
        // as that of a refused redirect, so tests of a refusal must check the message too.
        return fail(HttpError{HttpErrorKind::NoResponse, "test timed out", 0});
    }
    return std::move(*outcome);
}

HttpRequest get(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    return request;
}

// A plain devserver and a TLS one whose self-signed certificate (for 127.0.0.1) the client
// trusts, so that a refusal can only come from the redirect rule.
class SecureRedirects : public ::testing::Test {
protected:
    // Runs once for the suite, so the tests share both servers. The certificate has to be written
    // before the TLS server starts, as its path is passed on the command line.
    static void SetUpTestSuite() {
        // The process id keeps test processes running at the same time out of each other's folder.
        s_folder = std::filesystem::temp_directory_path() /
                   ("kl-redirect-tls-" + std::to_string(::getpid()));
        std::filesystem::create_directories(s_folder);
        s_cert = (s_folder / "cert.pem").string();
        std::string key = (s_folder / "key.pem").string();
        std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
            key + "' -out '" + s_cert + "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make a certificate";
        auto secure = test::DevServerProcess::start({"--tls-cert", s_cert, "--tls-key", key});
        ASSERT_TRUE(secure) << secure.error();
        s_secure = std::move(secure).value().release();
        auto plain = test::DevServerProcess::start();
        ASSERT_TRUE(plain) << plain.error();
        s_plain = std::move(plain).value().release();
    }
    // The servers are held as raw pointers after release(), so they are deleted here. A pointer
    // still null because set-up stopped early is harmless to delete.
    static void TearDownTestSuite() {
        delete s_secure;
        delete s_plain;
        std::filesystem::remove_all(s_folder);
    }

    // The target is encoded because it may carry its own query: in the three-hop case it is itself
    // a redirect URL, and its "?to=" must stay part of the outer value.
    static std::string redirectTo(const test::DevServerProcess& from, const std::string& to) {
        return from.url("/_redirect?to=" + encodeUriComponent(to));
    }

    static std::filesystem::path s_folder;
    static std::string s_cert;
    static test::DevServerProcess* s_secure;
    static test::DevServerProcess* s_plain;

    ManualLoop loop;
    // Declared after loop, which it refers to, so it is destroyed first. s_cert is already filled
    // in, because the suite's set-up runs before a fixture is constructed.
    CurlHttpClient client{loop, CurlHttpOptions{s_cert}};
};

std::filesystem::path SecureRedirects::s_folder;
std::string SecureRedirects::s_cert;
test::DevServerProcess* SecureRedirects::s_secure = nullptr;
test::DevServerProcess* SecureRedirects::s_plain = nullptr;

TEST_F(SecureRedirects, NeverLeaveHttpsForHttp) {
    // Without TLS on this server the downgrade cases would test nothing.
    ASSERT_THAT(s_secure->origin(), ::testing::StartsWith("https://"));
    const std::string plainEcho = s_plain->url("/_echo");
    const std::string secureEcho = s_secure->url("/_echo");
    struct Case {
        const char* name;
        std::string url;
        bool followed;
    };
    const Case cases[] = {
        {"https to https", redirectTo(*s_secure, secureEcho), true},
        {"http to http", redirectTo(*s_plain, plainEcho), true},
        {"http up to https", redirectTo(*s_plain, secureEcho), true},
        {"https down to http", redirectTo(*s_secure, plainEcho), false},
        {"https down to http, scheme in capitals",
         redirectTo(*s_secure, "HTTP://127.0.0.1:" + std::to_string(s_plain->port()) + "/_echo"),
         false},
        // Each hop is checked: up to https and then down again is refused at the second hop.
        {"http, https, then http", redirectTo(*s_plain, redirectTo(*s_secure, plainEcho)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResult result = fetch(client, loop, get(c.url));
        if (c.followed) {
            ASSERT_TRUE(result.ok()) << result.error().message;
            EXPECT_EQ(result->status(), 200);
            // The slash of an encoded target is escaped, so the starting URL does not contain this
            // text and only a followed redirect matches.
            EXPECT_THAT(result->finalUrl, HasSubstr("/_echo"));
        } else {
            ASSERT_FALSE(result.ok()) << "followed to " << result->finalUrl;
            EXPECT_EQ(result.error().kind, HttpErrorKind::NoResponse);
            // Tells the refusal from a timeout or a failed connection, which could carry the same
            // kind.
            EXPECT_THAT(result.error().message, HasSubstr("https to http"));
        }
    }
}

// A 307 keeps the method and body when followed, so a client that ignored the flag would post the
// password again. The server answers each connection alike, which would show as a second recorded
// head.
TEST(HttpRedirects, ARequestThatFollowsNoRedirectTakesTheRedirectAsItsAnswer) {
    RawAnswerServer server(
        "HTTP/1.1 307 Temporary Redirect\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n");
    ManualLoop loop;
    CurlHttpClient client(loop);
    HttpRequest request = get(server.url("/login"));
    request.method = HttpMethod::Post;
    request.body = RawBody{R"({"password":"secret-pass"})", "application/json"};
    request.followRedirects = false;
    HttpResult result = fetch(client, loop, std::move(request));
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->status(), 307);
    EXPECT_EQ(result->head.header("Location"), "/elsewhere");
    ASSERT_EQ(server.heads().size(), 1u) << "the body was sent on to the redirect's target";
    EXPECT_THAT(server.heads()[0], ::testing::StartsWith("POST /login "));
}

TEST(HttpContentCoding, ABodyTakenAsItIsIsNeverExpanded) {
    // 100,000 bytes of "A", gzip-compressed to 133: a server that compresses although it
    // was asked not to must not get its body expanded by the client.
    const std::string gzip = *hexDecode(
        "1f8b0800000000000203edc13101000000c2a06ceb5fca1a1e40010000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000000000af06d79f8a05a08601"
        "00");
    // Catches a slip in the hex text before it can look like a client failure.
    ASSERT_EQ(gzip.size(), 133u);
    RawAnswerServer server("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                           std::to_string(gzip.size()) + "\r\nConnection: close\r\n\r\n" + gzip);
    ManualLoop loop;
    CurlHttpClient client(loop);

    HttpRequest raw = get(server.url("/package.zip"));
    raw.decodeContent = false;
    HttpResult taken = fetch(client, loop, std::move(raw));
    ASSERT_TRUE(taken.ok()) << taken.error().message;
    // The answer is labelled gzip, yet the bytes must arrive exactly as sent: 133, not 100,000.
    EXPECT_EQ(taken->body, gzip);
    EXPECT_EQ(taken->bodyBytes, gzip.size());
    EXPECT_THAT(server.heads().at(0), HasSubstr("Accept-Encoding: identity\r\n"));

    // Other requests still ask for and expand compressed bodies.
    HttpResult decoded = fetch(client, loop, get(server.url("/catalogue.json")));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_EQ(decoded->body, std::string(100000, 'A'));
    // Index 1 is this second request. The server gave both the same answer, so the difference in
    // the bodies comes from decodeContent alone.
    EXPECT_THAT(server.heads().at(1), HasSubstr("gzip"));
}

}  // namespace
}  // namespace kl
