#pragma once

// A tiny HTTP server inside the test: every request is recorded as it arrived (the raw target
// included) and answered with the answer the test set, so a test can send an account service
// answer of any shape and see exactly what the client sent.

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace kl::test {

class CannedServer {
public:
    struct Answer {
        int status = 200;
        std::string body;
        std::string contentType = "application/json";
        std::string location = {};  // sent as the Location header when not empty
    };
    struct Seen {
        std::string method;
        std::string target;  // as sent, percent-encoding included
        httplib::Headers headers;
        std::string body;
        std::vector<std::string> partNames;

        std::string header(const char* name) const {
            auto it = headers.find(name);
            return it == headers.end() ? std::string("(none)") : it->second;
        }
    };

    CannedServer() {
        m_server.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            serve(request, {}, {}, response);
        });
        m_server.Post(".*", [this](const httplib::Request& request, httplib::Response& response,
                                   const httplib::ContentReader& reader) {
            std::string body;
            std::vector<std::string> parts;
            if (request.is_multipart_form_data()) {
                reader(
                    [&parts](const httplib::MultipartFormData& part) {
                        parts.push_back(part.name);
                        return true;
                    },
                    [](const char*, size_t) { return true; });
            } else {
                reader([&body](const char* data, size_t length) {
                    body.append(data, length);
                    return true;
                });
            }
            serve(request, body, parts, response);
        });
        // One request per connection, so that stopping never waits for an idle keep-alive.
        m_server.set_keep_alive_max_count(1);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // stop() only reaches a server that is already listening.
        while (!m_server.is_running()) {
            std::this_thread::yield();
        }
    }
    ~CannedServer() {
        m_server.stop();
        m_thread.join();
    }
    CannedServer(const CannedServer&) = delete;
    CannedServer& operator=(const CannedServer&) = delete;

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    void answerWith(Answer answer) {
        std::lock_guard lock(m_mutex);
        m_answer = std::move(answer);
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    void serve(const httplib::Request& request, std::string body, std::vector<std::string> parts,
               httplib::Response& response) {
        std::lock_guard lock(m_mutex);
        m_seen.push_back(Seen{request.method, request.target, request.headers, std::move(body),
                              std::move(parts)});
        response.status = m_answer.status;
        if (!m_answer.location.empty()) {
            response.set_header("Location", m_answer.location);
        }
        response.set_content(m_answer.body, m_answer.contentType.c_str());
    }

    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    Answer m_answer;
    std::vector<Seen> m_seen;
};

}  // namespace kl::test
