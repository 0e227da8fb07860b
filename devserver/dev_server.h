#pragma once

// kitelane-devserver: a small HTTP server on the loopback interface that plays the outside
// services of the hub (the catalogue endpoint now; packages and the account service
// later) and injects the faults tests ask for (see faults.h).
//
// Routes are registered with addRoute(); each answers a Reply, and the server applies the
// request's faults around it. A new service adds its routes the same way and reads any
// fault options of its own from the FaultPlan.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <httplib.h>

#include "base/result.h"
#include "devserver/faults.h"

namespace kl::devserver {

struct ServerOptions {
    // 0 picks a free port.
    int port = 0;
    // Folder holding <channel>/manifests.json.
    std::filesystem::path catalogDir;
    // Both set: serve https with this certificate chain and private key (PEM files).
    std::string tlsCertFile;
    std::string tlsKeyFile;
    // Logs every request on stderr.
    bool verbose = false;
};

struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json; charset=utf-8";
    // Sent as the Location header when not empty.
    std::string location;
    // When set, the body is this file's contents, streamed from disk (`body` is ignored).
    std::filesystem::path file = {};
};

Reply jsonReply(int status, std::string body);
// A JSON error reply {"error": message}.
Reply errorReply(int status, std::string_view message);

struct RouteContext {
    const httplib::Request& request;
    // The request body, for POST requests that are not multipart.
    const std::string& body;
    // The parts of a multipart/form-data body, in the order sent.
    const std::vector<httplib::MultipartFormData>& parts;
    // Captures of the route pattern, matched against the path without its fault prefix.
    const std::smatch& match;
    const FaultPlan& plan;
    // Scheme, host and port of this server, e.g. http://127.0.0.1:41234.
    const std::string& origin;
};

using RouteHandler = std::function<Reply(const RouteContext&)>;

class DevServer {
public:
    explicit DevServer(ServerOptions options);
    ~DevServer();

    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    // `method` is "GET" or "POST"; `pattern` must match the whole path.
    void addRoute(std::string method, const std::string& pattern, RouteHandler handler);

    // Binds 127.0.0.1 on the configured port; answers the bound port.
    Result<int, std::string> bind();
    // Serves until stop(). Call after a successful bind().
    void run();
    // Ends run() and every stalled answer. Any thread.
    void stop();

    const std::string& origin() const { return m_origin; }
    // Bytes of files (packages) handed to the network so far by answers streamed from the
    // file (a body shaped by a fault is not counted).
    std::uint64_t fileBytesSent() const { return m_fileBytesSent.load(); }

private:
    struct Route {
        std::string method;
        std::regex pattern;
        RouteHandler handler;
    };

    void handle(const std::string& method, const httplib::Request& request, const std::string& body,
                const std::vector<httplib::MultipartFormData>& parts, httplib::Response& response);
    FaultPlan effectivePlan(const std::string& path, FaultPlan plan);
    void waitUntilClientLeaves(const httplib::Request& request);
    void serveEndlessly(const httplib::Request& request, httplib::Response& response, Reply reply);
    // `countSent`: the body is a package file's, and what goes out counts in /_stats.
    void servePartially(const httplib::Request& request, httplib::Response& response, Reply reply,
                        bool closeAfterwards, bool countSent);
    void serveSlowly(const httplib::Request& request, httplib::Response& response, Reply reply,
                     std::uint32_t durationMs, bool countSent);

    ServerOptions m_options;
    std::unique_ptr<httplib::Server> m_server;
    std::vector<Route> m_routes;
    std::string m_origin;

    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex;
    std::condition_variable m_stopped;
    std::map<std::string, std::uint64_t> m_requestCounts;
    std::atomic<std::uint64_t> m_fileBytesSent{0};
};

// What a catalogue route does to the document it serves after {{origin}} is filled in.
using CatalogueFiller = std::function<std::string(std::string text, const RouteContext& context)>;

// GET /kitelane/tools/<channel>/manifests.json: the file <catalogDir>/<channel>/manifests.json
// with {{origin}} filled in (and then `fill` applied when given), or a generated catalogue
// when the request asks for one, with the document faults applied (catalog.h).
// GET …/manifests.json.sig: with a signing key (a private key in PEM, Ed25519 or RSA), the
// signature of exactly what the catalogue path answers, as hexadecimal; the signature faults
// (unsigned, sig-wrong-key, sig-stale) act here. Without a key it answers 404.
void addCatalogueRoutes(DevServer& server, std::filesystem::path catalogDir,
                        CatalogueFiller fill = nullptr, std::string signingKeyPem = {});

// GET /kitelane/packages/<path>: the demo packages of `packagesDir` (see demo_packages.h).
// Returns the filler that puts their entries into the catalogue.
CatalogueFiller addPackageRoutes(DevServer& server, std::filesystem::path packagesDir);

// Routes for testing HTTP clients:
//   GET|POST /_echo        answers the request as {method, path, query, headers, body,
//                          bodyBytes, parts: [{name, filename, contentType, content, bytes}]}
//   GET /_redirect?to=URL  answers 302 with Location URL
//   GET /_stats            answers {fileBytesSent}: the package bytes sent since the start
void addDiagnosticRoutes(DevServer& server);

// The whole content of a file, or nullopt when it cannot be read.
std::optional<std::string> readFile(const std::filesystem::path& path);

}  // namespace kl::devserver
