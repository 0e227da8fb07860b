/*
 * Runs an HTTP or HTTPS server on the loopback address that answers from a table of routes and can
 * spoil its answers on request. A request's path is parsed into a fault plan and a plain path; the
 * plan may replace the answer outright, otherwise the first matching route produces a Reply, which
 * is then sent whole, cut, stalled, slowed or without end. Routes are added first, then bind()
 * fixes the origin, then run() serves until stop(). Handlers run on several threads and share the
 * request counts, the stop flag and the count of package bytes sent.
 */
#include "devserver/dev_server.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/encoding.h"
#include "base/json.h"
#include "devserver/catalog.h"
#include "devserver/demo_packages.h"
#include "platform/crypto.h"

namespace kl::devserver {

namespace {

// Both texts are kept exactly as they go into the headers, quotes of the tag included, because
// If-Range is compared with them as plain text.
struct FileValidators {
    std::string etag;
    std::string lastModified;
};

// Both ends are inclusive, so an empty range cannot be expressed: callers have to treat a file of
// size 0 separately.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// One counter for the whole process, atomic because answers are prepared on several threads at
// once.
std::atomic<std::uint64_t> g_changes{0};

std::string httpDate(std::time_t when) {
    std::tm parts{};
    ::gmtime_r(&when, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

// A strong entity tag from the file's size and modification time, and that time; a file
// that counts as changed gets a new tag and a later time on every answer.
FileValidators fileValidators(const std::filesystem::path& file, std::uintmax_t size,
                              bool changed) {
    struct stat info {};
    // When the file cannot be examined the time falls back to 0, and the tag rests on the size
    // alone.
    std::int64_t modified = ::stat(file.c_str(), &info) == 0 ? info.st_mtime : 0;
    std::string tag = std::to_string(size) + "-" + std::to_string(modified);
    // For a file of 1000 bytes modified at second 5000, the third change gives the tag
    // "1000-5000-r3" and the time 5003. The step is whole seconds because an HTTP date has nothing
    // finer.
    if (changed) {
        std::uint64_t change = ++g_changes;
        tag += "-r" + std::to_string(change);
        modified += static_cast<std::int64_t>(change);
    }
    return {"\"" + tag + "\"", httpDate(static_cast<std::time_t>(modified))};
}

// The single range "bytes=N-" or "bytes=N-M" of a request, when it is satisfiable and its
// If-Range (if any) names the file as it is now. Anything else gets the whole file.
std::optional<ByteRange> requestedRange(const httplib::Request& request, std::uint64_t size,
                                        const FileValidators& validators) {
    // An empty file has no satisfiable range, and size - 1 further down would wrap around.
    if (!request.has_header("Range") || size == 0) {
        return std::nullopt;
    }
    if (request.has_header("If-Range")) {
        std::string guard = request.get_header_value("If-Range");
        // Either validator may be the guard, and it has to match to the character. For a file that
        // counts as changed, a validator from an earlier answer no longer matches, so the client
        // gets the whole file again.
        if (guard != validators.etag && guard != validators.lastModified) {
            return std::nullopt;
        }
    }
    std::string text = request.get_header_value("Range");
    constexpr std::string_view kUnit = "bytes=";
    // Other units and lists of several ranges are not supported; they lead to the whole file, not
    // to an error.
    if (text.rfind(kUnit, 0) != 0 || text.find(',') != std::string::npos) {
        return std::nullopt;
    }
    std::string bounds = text.substr(kUnit.size());
    std::size_t dash = bounds.find('-');
    // A dash in front is the suffix form ("-500", the last 500 bytes), which is also answered with
    // the whole file.
    if (dash == std::string::npos || dash == 0) {
        return std::nullopt;
    }
    // Accepts only text that is a number from end to end: from_chars stops at the first other
    // character, so "12x" fails the comparison of the end pointers, and a value beyond 64 bits
    // reports an error.
    auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
        std::uint64_t value = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
            return std::nullopt;
        }
        return value;
    };
    std::optional<std::uint64_t> first = number(std::string_view(bounds).substr(0, dash));
    std::string_view lastText = std::string_view(bounds).substr(dash + 1);
    // For a file of 100 bytes, "90-" and "90-500" both become 90 to 99, the second clipped in the
    // return below. "100-" starts behind the last byte and is refused, as is "9-5".
    std::optional<std::uint64_t> last = lastText.empty() ? size - 1 : number(lastText);
    if (!first || !last || *first >= size || *last < *first) {
        return std::nullopt;
    }
    return ByteRange{*first, std::min(*last, size - 1)};
}

// Settles which part of a file of `size` bytes the answer carries: the validators and
// Accept-Ranges (unless the plan refuses ranges), and for a satisfiable range the 206 status
// and its Content-Range. The server library would otherwise apply the Range header on its own
// to an answer that is already cut to it.
ByteRange answerRange(const httplib::Request& request, httplib::Response& response,
                      const FaultPlan& plan, std::uint64_t size, const FileValidators& validators) {
    response.set_header("ETag", validators.etag);
    response.set_header("Last-Modified", validators.lastModified);
    std::optional<ByteRange> range;
    if (!plan.noRanges) {
        response.set_header("Accept-Ranges", "bytes");
        range = requestedRange(request, size, validators);
    }
    // This has to happen even when no range was accepted: httplib would otherwise cut the
    // whole-file answer itself, against the plan. The cast is needed because handlers receive the
    // request as const.
    const_cast<httplib::Request&>(request).ranges.clear();
    if (!range) {
        // The status is left alone here, so a status of 206 afterwards tells the caller that a
        // range was granted.
        return ByteRange{0, size == 0 ? 0 : size - 1};
    }
    response.status = 206;
    response.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                             std::to_string(range->last) + "/" +
                                             std::to_string(size));
    return *range;
}

// The longest a stalled answer waits for its client to leave.
constexpr auto kMaxStall = std::chrono::minutes(10);
// A slow body goes out in one piece per this interval.
constexpr auto kSlowBodyPiece = std::chrono::milliseconds(100);

int portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    // No real port is negative, so an address of another family matches no connection.
    return -1;
}

// httplib does not hand its connection socket to handlers; the pair of ports identifies
// it among the process's descriptors. -1 when it is not found.
int connectionSocket(const httplib::Request& request) {
    // Closed descriptors and files that are not sockets fail in getsockname and are skipped.
    // Descriptors from 4096 up are not examined; callers then get -1 and do without noticing a
    // client that leaves.
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            portOf(local) != request.local_port) {
            continue;
        }
        sockaddr_storage peer{};
        // The length is both input and output, and getsockname has just overwritten it.
        length = sizeof peer;
        // The local port alone is not enough, since all connections to this server share it; the
        // client's port tells them apart.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            portOf(peer) == request.remote_port) {
            return fd;
        }
    }
    return -1;
}

bool peerHasLeft(int fd) {
    pollfd entry{fd, POLLIN | POLLRDHUP, 0};
    // The zero timeout makes this a glance, not a wait. No event, or a failing poll, counts as a
    // client that is still there.
    if (poll(&entry, 1, 0) <= 0) {
        return false;
    }
    if ((entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
        return true;
    }
    char byte = 0;
    // Readable can mean more data or the end of the stream; a read of 0 bytes means the end.
    // MSG_PEEK leaves waiting data in place for httplib.
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace

// The bytes come back exactly as stored, without line-end conversion. Only a file that cannot be
// opened gives nullopt; an empty one gives an empty string.
std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// The body must already be JSON text, and the content type stays at Reply's default.
Reply jsonReply(int status, std::string body) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

// Going through Json escapes quotes and line breaks in the message, which may contain text from
// the request.
Reply errorReply(int status, std::string_view message) {
    return jsonReply(status, toJsonText(Json{{"error", message}}));
}

DevServer::DevServer(ServerOptions options) : m_options(std::move(options)) {
    // HTTPS needs both files; with only one of them the server speaks plain HTTP. Files that do
    // not load leave an invalid server object, which bind() reports.
    if (!m_options.tlsCertFile.empty() && !m_options.tlsKeyFile.empty()) {
        m_server = std::make_unique<httplib::SSLServer>(m_options.tlsCertFile.c_str(),
                                                        m_options.tlsKeyFile.c_str());
    } else {
        m_server = std::make_unique<httplib::Server>();
    }
    // httplib gets one pattern that matches every path, because the fault prefix has to be taken
    // off before a route can be chosen; handle() does both.
    m_server->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        handle("GET", request, {}, {}, response);
    });
    // Bodies are read here rather than by httplib so that a route sees the raw bytes of a
    // plain body, and the parts of a multipart body in the order they were sent.
    m_server->Post(".*", [this](const httplib::Request& request, httplib::Response& response,
                                const httplib::ContentReader& reader) {
        std::string body;
        std::vector<httplib::MultipartFormData> parts;
        if (request.is_multipart_form_data()) {
            // The first callback opens a part and the second appends to the newest one. A part's
            // content may arrive in several pieces, hence append and not assign.
            reader(
                [&parts](const httplib::MultipartFormData& part) {
                    parts.push_back(part);
                    return true;
                },
                [&parts](const char* data, size_t length) {
                    parts.back().content.append(data, length);
                    return true;
                });
        } else {
            reader([&body](const char* data, size_t length) {
                body.append(data, length);
                return true;
            });
        }
        handle("POST", request, body, parts, response);
    });
    if (m_options.verbose) {
        m_server->set_logger([](const httplib::Request& request, const httplib::Response& r) {
            std::fprintf(stderr, "devserver: %s %s -> %d\n", request.method.c_str(),
                         request.target.c_str(), r.status);
        });
    }
}

DevServer::~DevServer() {
    stop();
}

// Routes are tried in the order they were added and the first match wins. The table is read
// without a lock while serving, so all routes have to be added before run(). A malformed pattern
// throws std::regex_error here.
void DevServer::addRoute(std::string method, const std::string& pattern, RouteHandler handler) {
    m_routes.push_back(Route{std::move(method), std::regex(pattern), std::move(handler)});
}

// Has to succeed before run(). It also sets the origin that redirects and catalogue addresses are
// built from, so nothing may be served earlier.
Result<int, std::string> DevServer::bind() {
    if (!m_server->is_valid()) {
        return fail(std::string("the TLS certificate or key could not be loaded"));
    }
    int port = m_options.port;
    // Port 0 asks the system for a free port; the one actually chosen goes into the origin and
    // back to the caller.
    if (port == 0) {
        port = m_server->bind_to_any_port("127.0.0.1");
        if (port <= 0) {
            return fail(std::string("no free port on 127.0.0.1"));
        }
    } else if (!m_server->bind_to_port("127.0.0.1", port)) {
        return fail("cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    // The same condition as in the constructor; the two have to stay alike, or the origin would
    // name the wrong scheme.
    bool tls = !m_options.tlsCertFile.empty() && !m_options.tlsKeyFile.empty();
    m_origin = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
    return port;
}

// Blocks the calling thread until stop() is called from another one.
void DevServer::run() {
    m_server->listen_after_bind();
}

void DevServer::stop() {
    {
        // The flag is atomic, yet it is set under the mutex: otherwise a handler that has just
        // found it false but is not waiting yet could miss the notification below.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_stopped.notify_all();
    m_server->stop();
}

// Decides whether the faults of this request are due, by counting earlier requests for the same
// path. The path still has its fault prefix, so addresses with different fault lists count
// separately.
FaultPlan DevServer::effectivePlan(const std::string& path, FaultPlan plan) {
    if (!plan.times && plan.skip == 0) {
        return plan;
    }
    std::uint64_t seen = 0;
    {
        std::lock_guard lock(m_mutex);
        if (path.ends_with(".sig")) {
            // A signature belongs to the catalogue answer before it: it follows that request's
            // count instead of keeping one of its own (a client that fetches no signature
            // after a failed catalogue request would otherwise put the two out of step).
            auto catalogue = m_requestCounts.find(path.substr(0, path.size() - 4));
            // The catalogue request has already raised its count, so after the first one the count
            // is 1 and its signature sees 0, the same number the catalogue saw. Without an earlier
            // catalogue request it is 0 as well.
            seen = catalogue != m_requestCounts.end() && catalogue->second > 0
                       ? catalogue->second - 1
                       : 0;
        } else {
            // The value before the increment is used: the first request sees 0.
            seen = m_requestCounts[path]++;
        }
    }
    // With skip 1 and times 2, request 0 is served normally, 1 and 2 get the faults, and from 3 on
    // service is normal again. Without times the faults never run out. The subtraction cannot wrap
    // because the skip is tested first.
    if (seen >= plan.skip && (!plan.times || seen - plan.skip < *plan.times)) {
        return plan;
    }
    // Not yet due, or spent: serve normally, keeping only what selects the content.
    FaultPlan normal;
    normal.generate = plan.generate;
    normal.padBytes = plan.padBytes;
    normal.tag = plan.tag;
    normal.noRanges = plan.noRanges;
    normal.changed = plan.changed;
    return normal;
}

// Holds the handler's thread until the client disconnects, the server stops or kMaxStall has
// passed. When the socket was not found, only the last two end the wait.
void DevServer::waitUntilClientLeaves(const httplib::Request& request) {
    int fd = connectionSocket(request);
    auto deadline = std::chrono::steady_clock::now() + kMaxStall;
    std::unique_lock lock(m_mutex);
    while (!m_stopping && std::chrono::steady_clock::now() < deadline) {
        if (fd >= 0 && peerHasLeft(fd)) {
            return;
        }
        // Waiting releases the mutex, so other handlers and stop() can go on meanwhile, and stop()
        // ends the wait early.
        m_stopped.wait_for(lock, std::chrono::milliseconds(20));
    }
}

// Announces the full body length but delivers only half of it: of 1001 bytes, 500 go out. Then the
// connection is either dropped at once or held open until the client leaves.
void DevServer::servePartially(const httplib::Request& request, httplib::Response& response,
                               Reply reply, bool closeAfterwards, bool countSent) {
    response.status = reply.status;
    // The provider runs after this function has returned, so it shares ownership of the body. The
    // request may be held by reference because httplib keeps it until the answer is written.
    auto body = std::make_shared<std::string>(std::move(reply.body));
    size_t half = body->size() / 2;
    response.set_content_provider(
        body->size(), reply.contentType,
        [this, body, half, closeAfterwards, countSent, &request](size_t offset, size_t length,
                                                                 httplib::DataSink& sink) {
            if (offset < half) {
                // Cut at the halfway mark even when httplib asks for more, so the next call
                // arrives with offset equal to half.
                size_t count = std::min(length, half - offset);
                if (sink.write(body->data() + offset, count) && countSent) {
                    m_fileBytesSent.fetch_add(count);
                }
                return true;
            }
            if (!closeAfterwards) {
                waitUntilClientLeaves(request);
            }
            // Returning false makes httplib give up the answer, which the client sees as a body
            // shorter than announced.
            return false;
        });
}

// Spreads the body evenly over durationMs. Each call waits one interval, works out how much should
// have gone out by now and sends the difference to what was sent before.
void DevServer::serveSlowly(const httplib::Request& request, httplib::Response& response,
                            Reply reply, std::uint32_t durationMs, bool countSent) {
    using Clock = std::chrono::steady_clock;
    response.status = reply.status;
    auto body = std::make_shared<std::string>(std::move(reply.body));
    const auto duration = std::chrono::milliseconds(durationMs);
    const Clock::time_point start = Clock::now();
    // Looked up once for the whole transfer, since the search goes through thousands of
    // descriptors.
    const int fd = connectionSocket(request);
    response.set_content_provider(
        body->size(), reply.contentType,
        [this, body, start, duration, fd, countSent](size_t offset, size_t length,
                                                     httplib::DataSink& sink) {
            // What is due by now; at least one byte per piece, so the transfer never looks
            // stalled to the client.
            auto dueBy = [&](Clock::time_point now) {
                auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
                // Once the time is up everything left is due. This also catches a duration of 0,
                // which would otherwise be divided by below.
                if (elapsed >= duration) {
                    return body->size();
                }
                // For a body of 10000 bytes over 2000 ms, 2500 bytes are due after 500 ms; with
                // 1900 already sent, 600 go out now.
                return std::max<size_t>(offset + 1,
                                        static_cast<size_t>(static_cast<double>(body->size()) *
                                                            static_cast<double>(elapsed.count()) /
                                                            static_cast<double>(duration.count())));
            };
            {
                std::unique_lock lock(m_mutex);
                // Waits on the stop signal instead of sleeping, so that stop() ends a slow
                // transfer at once.
                if (m_stopped.wait_for(lock, kSlowBodyPiece,
                                       [this] { return m_stopping.load(); })) {
                    return false;
                }
            }
            if (fd >= 0 && peerHasLeft(fd)) {
                return false;
            }
            size_t due = std::min(dueBy(Clock::now()), body->size());
            size_t count = std::min(length, due > offset ? due - offset : 0);
            if (count == 0) {
                return true;
            }
            if (!sink.write(body->data() + offset, count)) {
                return false;
            }
            if (countSent) {
                m_fileBytesSent.fetch_add(count);
            }
            return true;
        });
}

void DevServer::serveEndlessly(const httplib::Request& request, httplib::Response& response,
                               Reply reply) {
    response.status = reply.status;
    auto body = std::make_shared<std::string>(std::move(reply.body));
    // Chunked, because a length would have to be announced otherwise and this body has none.
    response.set_chunked_content_provider(
        reply.contentType, [this, body, &request](size_t offset, httplib::DataSink& sink) {
            // The offset counts what has been written so far, so the real reply goes out first and
            // filler follows it.
            if (offset < body->size()) {
                return sink.write(body->data() + offset, body->size() - offset);
            }
            // 64 KiB every 6 ms: endless, but slow enough that a client without a cap fills
            // its disk only slowly while a test waits for it.
            static const std::string more(64 * 1024, 'x');
            std::this_thread::sleep_for(std::chrono::milliseconds(6));
            int fd = connectionSocket(request);
            // This check is the only way out besides a failed write; there is no time limit as
            // there is for a stalled answer.
            if (m_stopping || (fd >= 0 && peerHasLeft(fd))) {
                return false;
            }
            return sink.write(more.data(), more.size());
        });
}

// Answers one request. Of the faults that replace the whole answer the first one set wins, in the
// order drop, redirect loop, stall, status, and no route runs for them.
void DevServer::handle(const std::string& method, const httplib::Request& request,
                       const std::string& body,
                       const std::vector<httplib::MultipartFormData>& parts,
                       httplib::Response& response) {
    // The ordinary way out for a finished reply: a body in memory is handed over as it is, a file
    // is streamed. Only the file case handles ranges.
    auto send = [this, &request, &response](const Reply& reply, const FaultPlan& plan) {
        response.status = reply.status;
        if (!reply.location.empty()) {
            response.set_header("Location", reply.location);
        }
        if (reply.file.empty()) {
            response.set_content(reply.body, reply.contentType);
            return;
        }
        // Large packages go out in pieces straight from the file.
        auto in = std::make_shared<std::ifstream>(reply.file, std::ios::binary);
        std::error_code error;
        std::uintmax_t size = std::filesystem::file_size(reply.file, error);
        // Replaces the status set above, before any validator or range header is written.
        if (!*in || error) {
            response.status = 500;
            response.set_content(R"({"error":"package file unreadable"})", "application/json");
            return;
        }
        ByteRange range = answerRange(request, response, plan, size,
                                      fileValidators(reply.file, size, plan.changed));
        const std::uint64_t first = range.first;
        // With inclusive ends, 90 to 99 are 10 bytes. An empty file comes back as 0 to 0, which
        // would count as 1, hence its own case.
        const std::uint64_t length = size == 0 ? 0 : range.last - range.first + 1;
        response.set_content_provider(
            static_cast<size_t>(length), reply.contentType,
            [this, in, first](size_t offset, size_t wanted, httplib::DataSink& sink) {
                // At most 256 KiB are in memory per call, whatever the size of the file.
                std::vector<char> buffer(std::min<size_t>(wanted, 256 * 1024));
                // The offset counts from the start of the answer, not of the file, so the start of
                // the range has to be added.
                in->seekg(static_cast<std::streamoff>(first + offset));
                in->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                std::streamsize got = in->gcount();
                // Reading nothing although bytes were announced, as when the file has shrunk, ends
                // the connection instead of looping.
                if (got <= 0 || !sink.write(buffer.data(), static_cast<size_t>(got))) {
                    return false;
                }
                // Counted after a successful write, so the total covers what was handed to the
                // connection, not what was asked for.
                m_fileBytesSent.fetch_add(static_cast<std::uint64_t>(got));
                return true;
            });
    };
    Result<FaultedPath, std::string> parsed = parseFaultPath(request.path);
    // A fault list that cannot be parsed gets a 400 that is itself free of faults.
    if (!parsed) {
        send(errorReply(400, parsed.error()), FaultPlan{});
        return;
    }
    // Counting uses the path as requested, not the parsed one, so a fault prefix has its own
    // count.
    FaultPlan plan = effectivePlan(request.path, parsed->plan);

    if (plan.drop) {
        int fd = connectionSocket(request);
        // Shut down but not closed: the descriptor belongs to httplib, which closes it itself.
        // Closing it here could hit another connection that has been given the same number.
        if (fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
        }
        return;
    }
    if (plan.redirectLoop) {
        Reply loop = errorReply(302, "redirect loop");
        // The target still contains the fault prefix and the query, so following the redirect
        // leads to the same fault again.
        loop.location = m_origin + request.target;
        send(loop, plan);
        return;
    }
    if (plan.stall) {
        waitUntilClientLeaves(request);
        // Reaches only a client that is still connected, when the time limit or stop() ended the
        // wait.
        send(errorReply(503, "stalled answer released"), plan);
        return;
    }
    if (plan.status) {
        send(errorReply(*plan.status, "fault: status " + std::to_string(*plan.status)), plan);
        return;
    }

    Reply reply = errorReply(404, "no such route");
    const std::string& path = parsed->path;
    // The whole path has to match the pattern, not just a part of it. Without a match the 404
    // above stands.
    for (const Route& route : m_routes) {
        std::smatch match;
        if (route.method == method && std::regex_match(path, match, route.pattern)) {
            reply = route.handler(RouteContext{request, body, parts, match, plan, m_origin});
            break;
        }
    }
    if (plan.notJson) {
        reply.status = 200;
        reply.body = "<!doctype html><title>Maintenance</title><p>Back soon.</p>";
        reply.contentType = "text/html; charset=utf-8";
    }
    // Whether the body's bytes count as package bytes sent (/_stats).
    bool countSent = false;
    if (!reply.file.empty() &&
        (plan.cutBody || plan.stallBody || plan.slowBodyMs || plan.endless || plan.padBytes > 0)) {
        // The faults that shape a body work on one in memory (demo packages are small). The
        // validators are the file's, so that a later attempt can ask for the rest.
        std::optional<std::string> contents = readFile(reply.file);
        reply.body = contents.value_or("");
        // A later attempt asking for the rest gets only the rest, shaped the same way.
        const std::uint64_t size = reply.body.size();
        ByteRange range = answerRange(request, response, plan, size,
                                      fileValidators(reply.file, size, plan.changed));
        // The functions below set the response status from the reply, so the 206 from answerRange
        // has to be copied over or it would be lost.
        if (response.status == 206) {
            reply.status = 206;
            reply.body = reply.body.substr(range.first, range.last - range.first + 1);
        }
        // From here on the reply counts as one in memory; with the file still set, send() would
        // stream it and ignore the body.
        reply.file.clear();
        countSent = true;
    }
    if (reply.file.empty()) {
        // Padding is added after the route has run. A handler that needs the exact bytes served,
        // as the signature route does, has to add the same number of spaces itself.
        reply.body.append(plan.padBytes, ' ');
    }
    // When several body faults are set, cutting and stalling come before slowness, and slowness
    // before the endless body. With both cut and stall set, the connection is cut.
    if (plan.cutBody || plan.stallBody) {
        servePartially(request, response, std::move(reply), plan.cutBody, countSent);
        return;
    }
    if (plan.slowBodyMs) {
        serveSlowly(request, response, std::move(reply), *plan.slowBodyMs, countSent);
        return;
    }
    if (plan.endless) {
        serveEndlessly(request, response, std::move(reply));
        return;
    }
    send(reply, plan);
}

void addCatalogueRoutes(DevServer& server, std::filesystem::path catalogDir, CatalogueFiller fill,
                        std::string signingKeyPem) {
    // Owned jointly by the route handlers, which outlive this function. The mutex guards only the
    // generated catalogues; the other fields are set before the routes exist and only read
    // afterwards.
    struct Shared {
        std::filesystem::path catalogDir;
        CatalogueFiller fill;
        std::mutex mutex;
        // Keyed by tool count and channel. The origin is not part of the key because it stays the
        // same once the server is bound.
        std::map<std::pair<std::size_t, std::string>, std::string> generated;
        // The publisher's key, and one of the same kind that nobody trusts.
        std::string signingKey;
        std::string wrongKey;
        crypto::SignatureScheme scheme = crypto::SignatureScheme::Ed25519;
    };
    auto shared = std::make_shared<Shared>();
    shared->catalogDir = std::move(catalogDir);
    shared->fill = std::move(fill);
    // A key that cannot be used does not stop the server: the message is printed, catalogues are
    // served, and the signature route answers 404 because signingKey stays empty.
    if (!signingKeyPem.empty()) {
        Result<crypto::SignatureScheme, std::string> scheme =
            crypto::schemeOfPrivateKey(signingKeyPem);
        Result<std::string, std::string> wrong =
            scheme ? crypto::generatePrivateKeyPem(*scheme) : fail(scheme.error());
        if (scheme && wrong) {
            shared->scheme = *scheme;
            shared->signingKey = std::move(signingKeyPem);
            shared->wrongKey = std::move(wrong).value();
        } else {
            std::fprintf(stderr, "devserver: catalogues are not signed: %s\n",
                         (scheme ? wrong.error() : scheme.error()).c_str());
        }
    }
    // The catalogue as published for this request: its file (or a generated one) with the
    // origin, the demo packages and the document faults filled in.
    auto published = [shared](const RouteContext& context) {
        // The route pattern allows only lowercase letters, digits and hyphens here, so the channel
        // names one folder directly under catalogDir.
        std::string channel = context.match[1].str();
        // Generated catalogues get their origin while being made and do not pass through the
        // filler.
        if (context.plan.generate) {
            auto key = std::make_pair(*context.plan.generate, channel);
            std::string text;
            {
                std::lock_guard lock(shared->mutex);
                auto it = shared->generated.find(key);
                if (it == shared->generated.end()) {
                    // Keeps at most eight texts: a ninth combination empties the whole map first,
                    // and a text needed again is simply generated once more.
                    if (shared->generated.size() >= 8) {
                        shared->generated.clear();
                    }
                    it = shared->generated
                             .emplace(key, generateCatalogue(key.first, channel, context.origin))
                             .first;
                }
                // Copied while the lock is held, since another thread may clear the map as soon as
                // it is released.
                text = it->second;
            }
            return jsonReply(200, withDocumentFaults(text, context.plan));
        }
        std::optional<std::string> text = readFile(shared->catalogDir / channel / "manifests.json");
        if (!text) {
            return errorReply(404, "no catalogue for channel " + channel);
        }
        std::string filled = withOrigin(*text, context.origin);
        // The filler runs before the document faults so that it cannot overwrite what they change.
        if (shared->fill) {
            filled = shared->fill(std::move(filled), context);
        }
        return jsonReply(200, withDocumentFaults(filled, context.plan));
    };
    server.addRoute("GET", R"(/kitelane/tools/([a-z0-9-]+)/manifests\.json)",
                    [published](const RouteContext& context) {
                        Reply reply = published(context);
                        // Flipped only in this route, not in published(), so the signature route
                        // still signs the unflipped text and the two no longer agree.
                        if (reply.status == 200 && context.plan.flipByte) {
                            reply.body = withOneByteFlipped(reply.body);
                        }
                        return reply;
                    });
    // The publisher's signature of exactly what the catalogue path serves (padding included),
    // as hexadecimal on one line.
    server.addRoute("GET", R"(/kitelane/tools/([a-z0-9-]+)/manifests\.json\.sig)",
                    [published, shared](const RouteContext& context) {
                        if (shared->signingKey.empty() || context.plan.unsignedCatalogue) {
                            return errorReply(404, "no signature");
                        }
                        // Builds the document anew from the same plan instead of remembering the
                        // last answer; the signature fits only if both requests carry the same
                        // content options.
                        Reply catalogue = published(context);
                        if (catalogue.status != 200) {
                            return errorReply(catalogue.status, "no catalogue to sign");
                        }
                        std::string document = std::move(catalogue.body);
                        document.append(context.plan.padBytes, ' ');
                        // The signature itself is well formed and made with the chosen key, but
                        // for a different document than the one served.
                        if (context.plan.signatureStale) {
                            document = earlierDocument(document);
                        }
                        const std::string& key =
                            context.plan.signatureWrongKey ? shared->wrongKey : shared->signingKey;
                        Result<std::string, std::string> signature =
                            crypto::sign(shared->scheme, key, document);
                        if (!signature) {
                            return errorReply(500, "signing failed: " + signature.error());
                        }
                        Reply reply;
                        reply.body = hexEncode(*signature) + "\n";
                        reply.contentType = "text/plain; charset=utf-8";
                        return reply;
                    });
}

// Reads the index once, so a changed packages.json needs a new start, while package files are
// looked up on each request. An unreadable index leaves catalogues unfilled but the package route
// working. The returned filler is meant for addCatalogueRoutes.
CatalogueFiller addPackageRoutes(DevServer& server, std::filesystem::path packagesDir) {
    Result<std::vector<DemoPackage>, std::string> index = readPackageIndex(packagesDir);
    if (!index) {
        std::fprintf(stderr, "devserver: no demo packages: %s\n", index.error().c_str());
    }
    auto packages = std::make_shared<const std::vector<DemoPackage>>(
        index ? std::move(index).value() : std::vector<DemoPackage>{});
    // The pattern lets any characters through, slashes included; packageFile decides which paths
    // are accepted.
    server.addRoute("GET", R"(/kitelane/packages/(.+))",
                    [packagesDir](const RouteContext& context) {
                        std::optional<std::filesystem::path> file =
                            packageFile(packagesDir, context.match[1].str());
                        if (!file) {
                            return errorReply(404, "no such package");
                        }
                        Reply reply;
                        reply.contentType = "application/octet-stream";
                        // Only the path is passed on: opening, ranges and faults are dealt with in
                        // DevServer::handle.
                        reply.file = *file;
                        return reply;
                    });
    // The list is shared and const, so handlers on several threads can read it without a lock.
    return [packages](std::string text, const RouteContext& context) {
        return withDemoPackages(text, *packages, context.origin, context.plan);
    };
}

void addDiagnosticRoutes(DevServer& server) {
    auto echo = [](const RouteContext& context) {
        const httplib::Request& request = context.request;
        // Headers and query are arrays of [name, value] pairs and not objects, because a name may
        // occur more than once and an object would keep only one value.
        Json headers = Json::array();
        for (const auto& [name, value] : request.headers) {
            headers.push_back(Json::array({name, value}));
        }
        Json query = Json::array();
        for (const auto& [name, value] : request.params) {
            query.push_back(Json::array({name, value}));
        }
        Json parts = Json::array();
        for (const httplib::MultipartFormData& part : context.parts) {
            parts.push_back(Json{{"name", part.name},
                                 {"filename", part.filename},
                                 {"contentType", part.content_type},
                                 {"content", part.content},
                                 {"bytes", part.content.size()}});
        }
        Json echoed = {{"method", request.method},
                       {"path", request.path},
                       {"query", query},
                       {"headers", headers},
                       {"body", context.body},
                       {"bodyBytes", context.body.size()},
                       {"parts", parts}};
        return jsonReply(200, toJsonText(echoed));
    };
    server.addRoute("GET", "/_echo", echo);
    server.addRoute("POST", "/_echo", echo);
    // The reference stays valid because the server owns its routes. The figure covers package
    // files only, not catalogues or other replies.
    server.addRoute("GET", "/_stats", [&server](const RouteContext&) {
        return jsonReply(200, toJsonText(Json{{"fileBytesSent", server.fileBytesSent()}}));
    });
    server.addRoute("GET", "/_redirect", [](const RouteContext& context) {
        Reply reply = jsonReply(302, "{}");
        // The address is passed on as given. Without "to" it is empty, and the 302 goes out with
        // no Location header.
        reply.location = context.request.get_param_value("to");
        return reply;
    });
}

}  // namespace kl::devserver
