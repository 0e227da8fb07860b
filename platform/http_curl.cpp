#include "platform/http_curl.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <dlfcn.h>

#include "platform/thread_priority.h"

namespace kl {

namespace {

// libcurl is opened by a client's worker thread when the first request arrives, not with the
// program: the libraries it depends on (TLS, LDAP, SSH, Kerberos) cost every start of the hub
// 6 to 8 ms before main, and the hub's first request comes once the window has been built. The
// functions are looked up by their names in curl.h and have its types; this file calls them
// through the table below. Each is named once, here: the table's members and their lookups are
// both made from this list.
#define KL_CURL_FUNCTIONS(X) \
    X(global_init)           \
    X(easy_init)             \
    X(easy_cleanup)          \
    X(easy_setopt)           \
    X(easy_getinfo)          \
    X(easy_strerror)         \
    X(slist_append)          \
    X(slist_free_all)        \
    X(mime_init)             \
    X(mime_free)             \
    X(mime_addpart)          \
    X(mime_name)             \
    X(mime_data)             \
    X(mime_filename)         \
    X(mime_type)             \
    X(multi_init)            \
    X(multi_cleanup)         \
    X(multi_add_handle)      \
    X(multi_remove_handle)   \
    X(multi_perform)         \
    X(multi_poll)            \
    X(multi_wakeup)          \
    X(multi_info_read)

struct CurlApi {
#define KL_CURL_MEMBER(name) decltype(&curl_##name) name;
    KL_CURL_FUNCTIONS(KL_CURL_MEMBER)
#undef KL_CURL_MEMBER
};

constexpr char kCurlLibrary[] = "libcurl.so.4";

struct OpenedCurl {
    std::optional<CurlApi> api;
    std::string error;  // why it could not be opened
};

// Opens libcurl once for the process and initialises it; thread-safe.
const OpenedCurl& openCurl() {
    static const OpenedCurl opened = [] {
        OpenedCurl result;
        // Never closed: the process keeps the library, as it would a linked one.
        void* library = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* why = dlerror();
            result.error =
                std::string("libcurl could not be loaded: ") + (why ? why : kCurlLibrary);
            return result;
        }
        CurlApi api{};
        bool complete = true;
        auto find = [&](auto& slot, const char* name) {
            void* symbol = dlsym(library, name);
            complete = complete && symbol != nullptr;
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
        };
#define KL_CURL_FIND(name) find(api.name, "curl_" #name);
        KL_CURL_FUNCTIONS(KL_CURL_FIND)
#undef KL_CURL_FIND
        if (!complete) {
            // Appended rather than joined with operator+, which GCC 12 at -O2 mistakes for an
            // overrun (-Warray-bounds).
            result.error = kCurlLibrary;
            result.error += " lacks functions this client needs";
            return result;
        }
        if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            result.error = "libcurl could not be initialised";
            return result;
        }
        result.api = api;
        return result;
    }();
    return opened;
}

// The functions, once openCurl() has succeeded.
const CurlApi& curl() {
    return *openCurl().api;
}

// How often at most the worker reports a transfer's progress to the loop thread. Each report
// wakes that thread (the window's) and takes the loop's locks; one per received chunk was
// thousands a second from a fast server, enough to keep the window's thread waiting on those
// locks while the worker held them.
constexpr std::chrono::milliseconds kProgressReportSpacing{50};

// Progress shared between the worker (writer) and the loop thread (reader). At most one
// progress task per request sits in the loop's queue: the worker queues one only when
// `queued` was clear, and the task clears it before reading the newest total.
struct ProgressCell {
    std::atomic<std::uint64_t> received{0};
    // Stays -1 until completeHead finds a usable length; the progress task then leaves
    // expectedBytes empty.
    std::atomic<std::int64_t> expected{-1};
    std::atomic<bool> queued{false};
};

// The loop-thread half of the client. Tasks posted by the worker hold it by shared
// pointer and do nothing once `alive` is false or their request left `entries`
// (cancelled), so they are safe to run after the client is gone.
struct LoopSide {
    struct Entry {
        std::function<void(const HttpProgress&)> onProgress;
        std::function<void(HttpResult)> onDone;
    };
    std::atomic<bool> alive{true};
    // Used on the loop thread only, by the client's methods and by the posted tasks; the worker
    // merely passes the shared pointer along.
    std::unordered_map<HttpRequestId, Entry> entries;
};

// Looks for the characters that would break a header line: CR or LF would start another header,
// and NUL would cut the C string handed to curl. Others, such as a tab, pass.
bool hasControlCharacters(std::string_view text) {
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == '\0') {
            return true;
        }
    }
    return false;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// The worker-thread half of one request: the curl handles and what has arrived so far.
struct Transfer {
    // The key in both `running` and LoopSide::entries; it is what links the two halves of a
    // request.
    HttpRequestId id = 0;
    void* owner = nullptr;  // the client's Impl
    HttpRequest request;
    std::function<Status<std::string>(const HttpResponseHead&, std::string_view, std::uint64_t)>
        onChunk;
    bool wantsProgress = false;
    std::shared_ptr<ProgressCell> progress = std::make_shared<ProgressCell>();
    // When the last progress report was queued, and the byte count it was queued at.
    std::optional<std::chrono::steady_clock::time_point> progressQueuedAt;
    // Lets complete() see whether bytes arrived after the last report: with 900 queued and 1000
    // received, one more report goes out.
    std::uint64_t progressQueuedBytes = 0;

    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    curl_mime* mime = nullptr;
    // curl writes here while the transfer runs, so the buffer lives in the Transfer, which
    // outlasts its easy handle.
    char errorBuffer[CURL_ERROR_SIZE] = {};

    // Headers of the answer being received; reset at every status line (redirects,
    // interim 1xx answers).
    std::vector<HttpHeader> receivingHeaders;
    int receivingStatus = 0;
    bool receivingHeadComplete = false;

    HttpResponseHead head;
    // Set by the first completeHead call, so the later one from finish() does not build the head
    // again.
    bool headReady = false;
    std::string body;
    std::uint64_t received = 0;
    // Set by a callback just before it stops the transfer. curl itself then reports a general
    // write error, so finish() prefers this reason to curl's code.
    std::optional<HttpError> failure;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    // Handles exist only once libcurl is open; a transfer that never started holds none.
    ~Transfer() {
        if (easy != nullptr) {
            curl().easy_cleanup(easy);
        }
        if (mime != nullptr) {
            curl().mime_free(mime);
        }
        if (headerList != nullptr) {
            curl().slist_free_all(headerList);
        }
    }

    bool hasRequestHeader(std::string_view name) const {
        for (const HttpHeader& h : request.headers) {
            if (httpHeaderNameEquals(h.name, name)) {
                return true;
            }
        }
        return false;
    }

    // The head of the final answer, read once the body starts or the transfer ends.
    void completeHead() {
        if (headReady) {
            return;
        }
        headReady = true;
        long status = 0;
        curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        head.status = static_cast<int>(status);
        char* contentType = nullptr;
        curl().easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &contentType);
        head.contentType = contentType != nullptr ? contentType : "";
        head.headers = receivingHeaders;
        curl_off_t length = -1;
        curl().easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // A compressed body's declared length is not the length of what we deliver.
        std::optional<std::string> encoding = head.header("Content-Encoding");
        bool plain = !encoding || trimmed(*encoding).empty() || trimmed(*encoding) == "identity";
        if (length >= 0 && plain) {
            head.contentLength = static_cast<std::uint64_t>(length);
            progress->expected.store(length);
        }
    }

    // Decides between BodyInterrupted and NoResponse when a transfer fails without a reason of its
    // own. An interim 1xx head does not count. A 302 with a Location counts only when redirects
    // are not followed, as it is then the answer itself.
    bool answerStarted() const {
        if (!receivingHeadComplete || receivingStatus < 200) {
            return false;
        }
        // A redirect's own head does not count: its target never answered.
        bool redirect = request.followRedirects && receivingStatus >= 300 && receivingStatus < 400;
        for (const HttpHeader& h : receivingHeaders) {
            if (redirect && httpHeaderNameEquals(h.name, "Location")) {
                return false;
            }
        }
        return true;
    }
};

// Only `text` is folded to lower case, so `prefix` must be given in lower case: "HTTPS:" matches
// "https:", but a prefix written "Https:" would match nothing.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

std::string tooLargeMessage(std::uint64_t cap) {
    return "the response body is larger than " + std::to_string(cap) + " bytes";
}

}  // namespace

struct CurlHttpClient::Impl {
    Impl(Loop& l, CurlHttpOptions o) : loop(l), options(std::move(o)) {
        worker = std::thread([this] { run(); });
    }

    ~Impl() { stop(); }

    Loop& loop;
    // Constant after construction, so the worker reads it without the lock.
    const CurlHttpOptions options;
    std::shared_ptr<LoopSide> side = std::make_shared<LoopSide>();
    // Counts up from 1 on the loop thread, so a caller can keep 0 for "no request".
    HttpRequestId nextId = 1;

    // Guards the three queues below and `stopping`, which are how the loop thread hands work to
    // the worker.
    std::mutex mutex;
    std::vector<std::unique_ptr<Transfer>> incoming;
    std::vector<HttpRequestId> cancels;
    std::vector<std::pair<HttpRequestId, std::uint64_t>> limits;
    bool stopping = false;

    // Made by the worker once libcurl is open; the loop thread only wakes it.
    std::atomic<CURLM*> multi{nullptr};
    // Wakes a worker that has no multi handle to wait in: before the first request, or when
    // libcurl could not be opened.
    std::condition_variable wakeWithoutCurl;
    std::thread worker;
    // Owns the transfers that curl is driving. Their addresses must not change, as curl holds
    // pointers to them; the unique_ptr keeps them fixed when the map grows.
    std::unordered_map<HttpRequestId, std::unique_ptr<Transfer>> running;  // worker only

    void stop() {
        side->alive.store(false);
        side->entries.clear();
        {
            std::lock_guard lock(mutex);
            if (stopping) {
                return;
            }
            stopping = true;
        }
        wake();
        if (worker.joinable()) {
            worker.join();
        }
    }

    // Called after a change to the queues (under the mutex, then released): a worker
    // waiting in curl's poll, or without curl, looks at them again. A worker that has not
    // made its multi handle yet looks at them before it first waits.
    void wake() {
        if (CURLM* m = multi.load()) {
            curl().multi_wakeup(m);
        } else {
            wakeWithoutCurl.notify_one();
        }
    }

    // ---- worker thread ----

    void run() {
        // Transfers are work the user waits on as a whole; the window's thread goes first.
        runAsBackgroundWork();
        // Nothing of libcurl is loaded before the first request: in the hub that comes after
        // the window has been built, so loading the library never competes with it.
        {
            std::unique_lock lock(mutex);
            wakeWithoutCurl.wait(lock, [this] { return stopping || !incoming.empty(); });
            if (stopping) {
                return;
            }
        }
        const OpenedCurl& opened = openCurl();
        CURLM* made = opened.api ? curl().multi_init() : nullptr;
        if (made == nullptr) {
            failEveryRequest(opened.api ? std::string("libcurl could not start") : opened.error);
            return;
        }
        multi.store(made);
        runTransfers();
        curl().multi_cleanup(made);
    }

    // Without libcurl every request fails at once, with the reason.
    void failEveryRequest(const std::string& reason) {
        std::unique_lock lock(mutex);
        for (;;) {
            wakeWithoutCurl.wait(lock, [this] { return stopping || !incoming.empty(); });
            if (stopping) {
                return;
            }
            std::vector<std::unique_ptr<Transfer>> starting;
            starting.swap(incoming);
            cancels.clear();
            limits.clear();
            lock.unlock();
            for (auto& t : starting) {
                complete(*t, fail(HttpError{HttpErrorKind::NoResponse, reason, 0}));
            }
            lock.lock();
        }
    }

    void runTransfers() {
        for (;;) {
            std::vector<std::unique_ptr<Transfer>> starting;
            std::vector<HttpRequestId> cancelling;
            std::vector<std::pair<HttpRequestId, std::uint64_t>> limiting;
            {
                std::lock_guard lock(mutex);
                if (stopping) {
                    break;
                }
                starting.swap(incoming);
                cancelling.swap(cancels);
                limiting.swap(limits);
            }
            for (auto& transfer : starting) {
                begin(std::move(transfer));
            }
            for (HttpRequestId id : cancelling) {
                auto it = running.find(id);
                if (it != running.end()) {
                    curl().multi_remove_handle(multi, it->second->easy);
                    running.erase(it);
                }
            }
            for (const auto& [id, bytesPerSecond] : limiting) {
                if (auto it = running.find(id); it != running.end()) {
                    curl().easy_setopt(it->second->easy, CURLOPT_MAX_RECV_SPEED_LARGE,
                                       static_cast<curl_off_t>(bytesPerSecond));
                }
            }
            int stillRunning = 0;
            curl().multi_perform(multi, &stillRunning);
            int left = 0;
            while (CURLMsg* message = curl().multi_info_read(multi, &left)) {
                if (message->msg == CURLMSG_DONE) {
                    CURL* easy = message->easy_handle;
                    CURLcode code = message->data.result;
                    finish(easy, code);
                }
            }
            curl().multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        for (auto& [id, transfer] : running) {
            curl().multi_remove_handle(multi, transfer->easy);
        }
        running.clear();
    }

    void begin(std::unique_ptr<Transfer> transfer) {
        if (std::optional<std::string> problem = configure(*transfer, options)) {
            complete(*transfer, fail(HttpError{HttpErrorKind::NoResponse, *problem, 0}));
            return;
        }
        if (curl().multi_add_handle(multi, transfer->easy) != CURLM_OK) {
            complete(*transfer,
                     fail(HttpError{HttpErrorKind::NoResponse, "the request could not start", 0}));
            return;
        }
        HttpRequestId id = transfer->id;
        running.emplace(id, std::move(transfer));
    }

    // Sets up the curl handle; a text when the request cannot be sent as given.
    static std::optional<std::string> configure(Transfer& t, const CurlHttpOptions& options) {
        const HttpRequest& request = t.request;
        t.easy = curl().easy_init();
        if (t.easy == nullptr) {
            return "the request could not be created";
        }
        CURL* e = t.easy;
        for (const HttpHeader& h : request.headers) {
            if (h.name.empty() || h.name.find(':') != std::string::npos ||
                hasControlCharacters(h.name) || hasControlCharacters(h.value)) {
                return "invalid request header \"" + h.name + "\"";
            }
        }
        auto addHeader = [&t](const std::string& name, const std::string& value) {
            // "Name;" is how curl sends a header with an empty value.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            t.headerList = curl().slist_append(t.headerList, line.c_str());
        };
        for (const HttpHeader& h : request.headers) {
            addHeader(h.name, h.value);
        }
        if (!t.hasRequestHeader("Cache-Control")) {
            addHeader("Cache-Control", "no-cache");
        }
        if (!t.hasRequestHeader("Pragma")) {
            addHeader("Pragma", "no-cache");
        }
        if (!t.hasRequestHeader("Expect")) {
            // No "100-continue" round trip before larger bodies.
            t.headerList = curl().slist_append(t.headerList, "Expect:");
        }
        if (!request.decodeContent && !t.hasRequestHeader("Accept-Encoding")) {
            // Without the header any coding would be acceptable to the server.
            addHeader("Accept-Encoding", "identity");
        }

        curl().easy_setopt(e, CURLOPT_URL, request.url.c_str());
        curl().easy_setopt(e, CURLOPT_PRIVATE, &t);
        curl().easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorBuffer);
        curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        // A secure request never leaves https; each hop is checked again in onHeaderLine.
        curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR,
                           startsWithNoCase(request.url, "https:") ? "https" : "http,https");
        curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
        curl().easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
        curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options.caFile.empty()) {
            curl().easy_setopt(e, CURLOPT_CAINFO, options.caFile.c_str());
            curl().easy_setopt(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        }
        if (request.decodeContent) {
            curl().easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        } else {
            curl().easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
            curl().easy_setopt(e, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
        }
        curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                           static_cast<long>(request.timeouts.connect.count()));
        curl().easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT,
                           static_cast<long>(request.timeouts.lowSpeedBytesPerSecond));
        curl().easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                           static_cast<long>(request.timeouts.lowSpeedWindow.count()));
        curl().easy_setopt(e, CURLOPT_TIMEOUT_MS,
                           static_cast<long>(request.timeouts.total.count()));
        if (request.maxReceiveBytesPerSecond > 0) {
            curl().easy_setopt(e, CURLOPT_MAX_RECV_SPEED_LARGE,
                               static_cast<curl_off_t>(request.maxReceiveBytesPerSecond));
        }
        curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::onHeaderLine);
        curl().easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onBodyBytes);
        curl().easy_setopt(e, CURLOPT_WRITEDATA, &t);

        if (request.method == HttpMethod::Post) {
            if (const auto* raw = std::get_if<RawBody>(&request.body)) {
                if (!raw->contentType.empty() && !t.hasRequestHeader("Content-Type")) {
                    addHeader("Content-Type", raw->contentType);
                }
                curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                                   static_cast<curl_off_t>(raw->bytes.size()));
                curl().easy_setopt(e, CURLOPT_POSTFIELDS, raw->bytes.data());
            } else if (const auto* form = std::get_if<FormBody>(&request.body)) {
                t.mime = curl().mime_init(e);
                for (const FormPart& part : *form) {
                    curl_mimepart* p = curl().mime_addpart(t.mime);
                    curl().mime_name(p, part.name.c_str());
                    curl().mime_data(p, part.data.data(), part.data.size());
                    if (part.fileName) {
                        curl().mime_filename(p, part.fileName->c_str());
                        curl().mime_type(p, part.contentType.empty() ? "application/octet-stream"
                                                                     : part.contentType.c_str());
                    }
                }
                curl().easy_setopt(e, CURLOPT_MIMEPOST, t.mime);
            } else {
                curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
                curl().easy_setopt(e, CURLOPT_POSTFIELDS, "");
            }
        } else {
            curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
        }
        curl().easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);
        return std::nullopt;
    }

    // curl calls this once for each header line, including those of redirects and interim answers.
    // Any return value other than `length` makes curl abort the transfer.
    static size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
        auto& t = *static_cast<Transfer*>(user);
        size_t length = size * count;
        std::string_view line = trimmed(std::string_view(data, length));
        if (line.starts_with("HTTP/")) {
            t.receivingHeaders.clear();
            t.receivingHeadComplete = false;
            t.receivingStatus = 0;
            size_t space = line.find(' ');
            if (space != std::string_view::npos) {
                // The three characters after the first space are the status: "HTTP/1.1 301 Moved"
                // gives 301. Text that is no number leaves the 0 set above, which answerStarted()
                // treats as no answer.
                std::string_view code = line.substr(space + 1, 3);
                std::from_chars(code.data(), code.data() + code.size(), t.receivingStatus);
            }
        } else if (line.empty()) {
            // The blank line ends a head. Until it arrives, a broken connection counts as no
            // answer even if the status was already read.
            t.receivingHeadComplete = true;
        } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
            std::string_view name = trimmed(line.substr(0, colon));
            std::string_view value = trimmed(line.substr(colon + 1));
            if (t.request.followRedirects && t.receivingStatus >= 300 && t.receivingStatus < 400 &&
                httpHeaderNameEquals(name, "Location") && isDowngrade(t.easy, value)) {
                t.failure = HttpError{HttpErrorKind::NoResponse,
                                      "a redirect from https to http was refused", 0};
                return 0;  // aborts the transfer before the redirect is followed
            }
            t.receivingHeaders.push_back(HttpHeader{std::string(name), std::string(value)});
        }
        return length;
    }

    // Whether following `location` from the address being fetched would leave https for
    // http. A relative location keeps the scheme.
    static bool isDowngrade(CURL* easy, std::string_view location) {
        char* current = nullptr;
        curl().easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
        return current != nullptr && startsWithNoCase(current, "https:") &&
               startsWithNoCase(location, "http:");
    }

    static size_t onBodyBytes(char* data, size_t size, size_t count, void* user) {
        auto& t = *static_cast<Transfer*>(user);
        Impl& self = *static_cast<Impl*>(t.owner);
        size_t length = size * count;
        std::uint64_t cap = t.request.maxBodyBytes;
        if (!t.headReady) {
            t.completeHead();
            // A declared length over the cap ends the request at its first chunk, before the
            // consumer sees any byte.
            if (cap != 0 && t.head.contentLength && *t.head.contentLength > cap) {
                t.failure = HttpError{HttpErrorKind::BodyTooLarge, tooLargeMessage(cap), 0};
                return 0;
            }
        }
        // Checked before the chunk is handed on, so the consumer never gets more than the cap:
        // with a cap of 100 and 90 received, a chunk of 20 is refused whole. This also covers
        // bodies without a declared length.
        if (cap != 0 && t.received + length > cap) {
            t.failure = HttpError{HttpErrorKind::BodyTooLarge, tooLargeMessage(cap), 0};
            return 0;
        }
        t.received += length;
        std::string_view chunk(data, length);
        if (t.onChunk) {
            Status<std::string> accepted = t.onChunk(t.head, chunk, t.received);
            // The consumer's text becomes the error message; the status is filled in later by
            // finish().
            if (!accepted) {
                t.failure = HttpError{HttpErrorKind::Aborted, std::move(accepted).error(), 0};
                return 0;
            }
        } else {
            t.body.append(chunk);
        }
        if (t.wantsProgress) {
            t.progress->received.store(t.received);
            auto now = std::chrono::steady_clock::now();
            // The first chunk is reported at once. After a report at 0 ms, chunks at 10 and 30 ms
            // only update the count, and one at 50 ms queues the next report.
            if (!t.progressQueuedAt || now - *t.progressQueuedAt >= kProgressReportSpacing) {
                self.queueProgress(t, now);
            }
        }
        return length;
    }

    void finish(CURL* easy, CURLcode code) {
        Transfer* raw = nullptr;
        curl().easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
        curl().multi_remove_handle(multi, easy);
        auto it = running.find(raw->id);
        std::unique_ptr<Transfer> transfer = std::move(it->second);
        running.erase(it);
        Transfer& t = *transfer;

        if (code == CURLE_OK) {
            t.completeHead();
            HttpResponse response;
            response.head = std::move(t.head);
            response.body = std::move(t.body);
            response.bodyBytes = t.received;
            char* finalUrl = nullptr;
            curl().easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &finalUrl);
            response.finalUrl = finalUrl != nullptr ? finalUrl : t.request.url;
            complete(t, std::move(response));
            return;
        }
        HttpError error;
        if (t.failure) {
            error = std::move(*t.failure);
        } else if (t.answerStarted()) {
            error.kind = HttpErrorKind::BodyInterrupted;
        } else {
            error.kind = HttpErrorKind::NoResponse;
        }
        if (error.message.empty()) {
            error.message = t.errorBuffer[0] != '\0' ? t.errorBuffer : curl().easy_strerror(code);
        }
        if (error.kind != HttpErrorKind::NoResponse) {
            t.completeHead();
            error.status = t.head.status;
        }
        complete(t, fail(std::move(error)));
    }

    // The body consumer goes first, so that whatever it holds (an open file, say) is
    // released before the outcome reaches the loop thread. The last byte count is reported
    // before the outcome when the spacing held it back.
    void complete(Transfer& t, HttpResult result) {
        t.onChunk = nullptr;
        // Must come before postDone: that task removes the entry, and a progress task running
        // after it would find no handler.
        if (t.wantsProgress && t.received != t.progressQueuedBytes) {
            queueProgress(t, std::chrono::steady_clock::now());
        }
        postDone(t.id, std::move(result));
    }

    // A report reads the newest count when it runs, so one already waiting in the loop's
    // queue covers this one.
    void queueProgress(Transfer& t, std::chrono::steady_clock::time_point now) {
        t.progressQueuedAt = now;
        t.progressQueuedBytes = t.received;
        // exchange tests and sets the flag in one step, so a task is posted only when none is
        // waiting.
        if (!t.progress->queued.exchange(true)) {
            postProgress(t.id, t.progress);
        }
    }

    void postProgress(HttpRequestId id, std::shared_ptr<ProgressCell> cell) {
        loop.post([side = side, id, cell = std::move(cell)] {
            // Cleared before the count is read: a total stored after this point queues a new task.
            // Clearing it afterwards could lose a total that arrived between the two.
            cell->queued.store(false);
            if (!side->alive.load()) {
                return;
            }
            auto it = side->entries.find(id);
            if (it == side->entries.end() || !it->second.onProgress) {
                return;
            }
            HttpProgress progress;
            progress.receivedBytes = cell->received.load();
            std::int64_t expected = cell->expected.load();
            if (expected >= 0) {
                progress.expectedBytes = static_cast<std::uint64_t>(expected);
            }
            // A copy: the handler may cancel its own request, which drops the entry.
            auto onProgress = it->second.onProgress;
            onProgress(progress);
        });
    }

    void postDone(HttpRequestId id, HttpResult result) {
        loop.post([side = side, id, result = std::move(result)]() mutable {
            if (!side->alive.load()) {
                return;
            }
            auto it = side->entries.find(id);
            if (it == side->entries.end()) {
                return;
            }
            // The handler is moved out and the entry erased before the call, because onDone may
            // start or cancel requests and so change the map. Cancelling its own id there finds
            // nothing.
            auto onDone = std::move(it->second.onDone);
            side->entries.erase(it);
            if (onDone) {
                onDone(std::move(result));
            }
        });
    }
};

CurlHttpClient::CurlHttpClient(Loop& loop, CurlHttpOptions options)
    : m_impl(std::make_unique<Impl>(loop, std::move(options))) {}

CurlHttpClient::~CurlHttpClient() = default;

HttpRequestId CurlHttpClient::start(HttpRequest request, HttpHandlers handlers) {
    Impl& impl = *m_impl;
    HttpRequestId id = impl.nextId++;
    auto transfer = std::make_unique<Transfer>();
    transfer->id = id;
    transfer->owner = &impl;
    transfer->request = std::move(request);
    transfer->onChunk = std::move(handlers.onChunk);
    transfer->wantsProgress = static_cast<bool>(handlers.onProgress);
    {
        std::lock_guard lock(impl.mutex);
        if (impl.stopping) {
            return id;
        }
        impl.side->entries.emplace(
            id, LoopSide::Entry{std::move(handlers.onProgress), std::move(handlers.onDone)});
        impl.incoming.push_back(std::move(transfer));
    }
    impl.wake();
    return id;
}

void CurlHttpClient::cancel(HttpRequestId id) {
    Impl& impl = *m_impl;
    if (impl.side->entries.erase(id) == 0) {
        return;
    }
    {
        std::lock_guard lock(impl.mutex);
        if (impl.stopping) {
            return;
        }
        impl.cancels.push_back(id);
    }
    impl.wake();
}

void CurlHttpClient::setReceiveLimit(HttpRequestId id, std::uint64_t bytesPerSecond) {
    Impl& impl = *m_impl;
    if (!impl.side->entries.contains(id)) {
        return;
    }
    {
        std::lock_guard lock(impl.mutex);
        if (impl.stopping) {
            return;
        }
        impl.limits.emplace_back(id, bytesPerSecond);
    }
    impl.wake();
}

void CurlHttpClient::shutdown() {
    m_impl->stop();
}

}  // namespace kl
