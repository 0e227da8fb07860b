/*
 * Turns HTTP requests for sign-in, registration and feedback tickets into AccountStore calls and
 * the store's results into replies. A handler first reads its input, for ticket routes after
 * resolving the bearer token to an account, then checks it from cheap to costly, and calls the
 * store last, so refused input leaves no rows behind. The account id found from the token is
 * passed on to the store, which uses it to limit what the caller can see or change. The handlers
 * share the store through a shared_ptr that their lambdas keep alive, and hold no other state
 * between requests except the placeholder password hash of the sign-in route.
 */
#include "devserver/account_service.h"

#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace kl::devserver {

namespace {

// Milliseconds since the Unix epoch, the form in which the store takes its times. The handlers
// read the clock and pass the value in, so all rows written by one store call carry the same time.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Reply okReply(int status, Json data) {
    return jsonReply(status, toJsonText(Json{{"ok", true}, {"data", std::move(data)}}));
}

// {"ok": false, "message": text}
Reply messageReply(int status, std::string_view text) {
    return jsonReply(status, toJsonText(Json{{"ok", false}, {"message", text}}));
}

// {"ok": false, "message": [texts]}
Reply messageListReply(int status, const std::vector<std::string>& texts) {
    return jsonReply(status, toJsonText(Json{{"ok", false}, {"message", texts}}));
}

// {"ok": false, "error": {"code", "message": {"zh-CN", "en-US"}}}
Reply errorObjectReply(int status, std::string_view code, std::string_view zh,
                       std::string_view en) {
    Json error = {{"code", code}, {"message", {{"zh-CN", zh}, {"en-US", en}}}};
    return jsonReply(status, toJsonText(Json{{"ok", false}, {"error", std::move(error)}}));
}

// The detail goes to stderr alone; the client gets a fixed text, so database messages do not leave
// the server. The precision in "%.*s" is needed because a string_view need not end in a zero byte.
Reply internalError(std::string_view detail) {
    std::fprintf(stderr, "devserver: account service: %.*s\n", static_cast<int>(detail.size()),
                 detail.data());
    return errorObjectReply(500, "internal", "会员服务内部错误。", "The member service failed.");
}

// A missing header, another scheme and an unknown token all end in this one reply, since caller()
// answers them alike.
Reply unauthorized() {
    return errorObjectReply(401, "unauthorized", "登录状态已失效，请重新登录。",
                            "Your sign-in has expired. Please sign in again.");
}

// Written out instead of using std::isspace, which depends on the locale and is undefined for the
// negative char values that UTF-8 bytes can have. Wider Unicode spaces do not count.
bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Strips both ends and leaves inner white space alone. Text made of white space only becomes
// empty, which lets the length checks refuse it.
std::string trimmed(std::string_view text) {
    while (!text.empty() && isAsciiSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isAsciiSpace(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

// UTF-16 code units of UTF-8 text (each byte of an invalid sequence counts as one).
std::size_t utf16Units(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the sequence length: 110 starts two bytes, 1110
        // three and 11110 four. For example, "票据" is 6 bytes and counts as 2 units.
        std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 1;
        // A sequence cut off by the end of the text is counted byte by byte, so i does not run
        // past the end.
        if (i + length > text.size()) {
            length = 1;
        }
        // Characters that take four bytes in UTF-8 lie above U+FFFF and need a surrogate pair in
        // UTF-16, so one emoji of four bytes counts as 2.
        units += length == 4 ? 2 : 1;
        i += length;
    }
    return units;
}

// "KL-" plus 8 to 40 characters, so 11 to 43 in total; lower-case letters do not match. The static
// pattern is compiled once, at the first call, and then shared by the request threads.
bool isDeviceId(std::string_view id) {
    static const std::regex pattern("KL-[A-Z0-9-]{8,40}");
    return std::regex_match(id.begin(), id.end(), pattern);
}

bool isTicketType(std::string_view type) {
    return type == "usage_issue" || type == "feature_suggestion" || type == "tool_request" ||
           type == "account_issue" || type == "other";
}

// regex_match has to cover the whole text, so a single character outside the set, such as a slash
// or a space, refuses the id.
bool isToolId(std::string_view id) {
    static const std::regex pattern("[A-Za-z0-9_.-]{1,100}");
    return std::regex_match(id.begin(), id.end(), pattern);
}

bool isImageType(std::string_view type) {
    return type == "image/png" || type == "image/jpeg" || type == "image/webp" ||
           type == "image/gif";
}

// The account a request's bearer token belongs to.
Result<std::optional<AccountRecord>, std::string> caller(AccountStore& store,
                                                         const httplib::Request& request) {
    // The outcome has three cases: a failure when the database fails, an empty optional when no
    // account fits, and the account. Handlers have to test them in that order, for 500, 401 and
    // going on.
    std::string header = request.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    // The header must be longer than the 7 bytes of "Bearer ", which also keeps std::equal within
    // the header. The scheme is compared without regard to case, so "bearer abc" yields the token
    // "abc".
    if (header.size() <= kBearer.size() ||
        !std::equal(kBearer.begin(), kBearer.end(), header.begin(),
                    [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return std::optional<AccountRecord>();
    }
    return store.accountForToken(trimmed(std::string_view(header).substr(kBearer.size())));
}

// The sign-in result both auth endpoints answer with.
Json signInResult(const std::string& token, const AccountRecord& account,
                  std::string_view requestDeviceId) {
    Json auth = {{"status", "remote-authenticated"},
                 {"accountLabel", {{"zh-CN", account.email}, {"en-US", account.email}}}};
    // The device the account was registered from keeps its id; a sign-in from a new device
    // keeps that device's own id.
    std::string deviceId =
        isDeviceId(requestDeviceId) ? std::string(requestDeviceId) : account.deviceId;
    // The stored id can be empty, because registration drops an id that does not fit the pattern.
    // The key is then left out instead of being sent as an empty text.
    if (isDeviceId(deviceId)) {
        auth["deviceId"] = deviceId;
    }
    return Json{{"accessToken", token},
                {"authorization", {{"apiMode", "remote"}, {"auth", std::move(auth)}}}};
}

// One multipart form split into its text fields and its images, with the images in the order in
// which they were sent.
struct FormInput {
    std::map<std::string, std::string> fields;  // first value of each text field
    std::vector<NewAttachment> attachments;
};

FormInput readForm(const std::vector<httplib::MultipartFormData>& parts) {
    FormInput input;
    for (const httplib::MultipartFormData& part : parts) {
        // The part's name decides here, not whether it has a file name, so a plain text part
        // called "attachments" also lands among the images and has to pass the image checks.
        if (part.name == "attachments") {
            input.attachments.push_back(
                NewAttachment{part.filename, part.content_type, part.content});
        } else if (part.filename.empty()) {
            // emplace does not replace an existing key, which is what keeps the first value. A
            // file sent under another name reaches neither branch and is dropped.
            input.fields.emplace(part.name, part.content);
        }
    }
    return input;
}

// The refusal for a message's content and attachments, or nullopt when they are acceptable.
std::optional<Reply> checkMessage(const std::string& content,
                                  const std::vector<NewAttachment>& attachments) {
    std::vector<std::string> problems;
    // The callers pass trimmed content, so the limits apply to what will be stored. Both 2 and
    // 5000 units are still accepted.
    std::size_t units = utf16Units(content);
    if (units < 2) {
        problems.push_back("反馈内容至少需要 2 个字符。");
    } else if (units > 5000) {
        problems.push_back("反馈内容不能超过 5000 个字符。");
    }
    if (!problems.empty()) {
        return messageListReply(400, problems);
    }
    // The count is checked before any image is looked at. After that the first image that fails
    // decides the reply.
    if (attachments.size() > kMaxTicketAttachments) {
        return errorObjectReply(400, "too-many-attachments", "每次最多添加 3 张图片。",
                                "You can add up to 3 images per message.");
    }
    for (const NewAttachment& attachment : attachments) {
        // The limit is inclusive: an image of exactly 5 * 1024 * 1024 = 5242880 bytes passes.
        if (attachment.bytes.size() > kMaxTicketAttachmentBytes) {
            return errorObjectReply(413, "attachment-too-large", "单张图片不能超过 5MB。",
                                    "Each image must be under 5MB.");
        }
        // The declared type must be one of the four, spelled exactly, and the first bytes must
        // agree with it. The attachment route later sends this stored type back as the content
        // type, so it must not be taken from the client unchecked.
        if (!isImageType(attachment.mediaType) ||
            !looksLikeImage(attachment.mediaType, attachment.bytes)) {
            return errorObjectReply(415, "unsupported-attachment",
                                    "只支持 PNG、JPG、WebP 或 GIF 图片。",
                                    "Only PNG, JPG, WebP, or GIF images are supported.");
        }
        if (attachment.fileName.size() > 255) {
            return errorObjectReply(400, "file-name-too-long", "图片文件名过长。",
                                    "The image's file name is too long.");
        }
    }
    return std::nullopt;
}

}  // namespace

// Compares the leading signature bytes only; the image is not decoded. A type without a branch
// here answers false, so a new image type needs both a branch here and an entry in isImageType.
bool looksLikeImage(std::string_view mediaType, std::string_view bytes) {
    if (mediaType == "image/png") {
        return bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8));
    }
    if (mediaType == "image/jpeg") {
        return bytes.starts_with("\xFF\xD8\xFF");
    }
    if (mediaType == "image/gif") {
        return bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a");
    }
    if (mediaType == "image/webp") {
        // A WebP file starts with "RIFF", four bytes of length and then "WEBP", so bytes 4 to 7
        // are skipped. The size test comes first because substr throws when its start lies beyond
        // the end.
        return bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP";
    }
    return false;
}

bool isPlausibleEmail(std::string_view email) {
    if (email.empty() || email.size() > 254) {
        return false;
    }
    for (char c : email) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // fall under the 0x20 test. As it is, non-ASCII letters are accepted.
        auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7F) {
            return false;
        }
    }
    std::size_t at = email.find('@');
    if (at == 0 || at == std::string_view::npos ||
        email.find('@', at + 1) != std::string_view::npos) {
        return false;
    }
    std::string_view domain = email.substr(at + 1);
    std::size_t dot = domain.find('.');
    return dot != std::string_view::npos && dot > 0 && dot + 1 < domain.size();
}

void addAccountRoutes(DevServer& server, std::shared_ptr<AccountStore> store,
                      AccountServiceOptions options) {
    // Checked when an address is unknown, so that a wrong address costs as long as a wrong
    // password and does not tell which addresses have accounts. Made at the first need, so that
    // a server that never sees one starts at once.
    struct DummyHash {
        std::once_flag once;
        std::string hash;
    };
    auto dummy = std::make_shared<DummyHash>();
    // The lambda owns a share of dummy, so the hash lives as long as the route. call_once makes
    // threads that arrive together wait for one computation. The hash uses the configured
    // iteration count, because verifyPassword takes its cost from the stored text.
    auto dummyHash = [dummy, iterations = options.passwordIterations]() -> const std::string& {
        std::call_once(dummy->once,
                       [&] { dummy->hash = hashPassword("not-a-password", iterations); });
        return dummy->hash;
    };

    server.addRoute("POST", "/api/client/auth/login", [store, dummyHash](const RouteContext& c) {
        Result<Json, std::string> body = parseJson(c.body);
        if (!body || !body->is_object()) {
            return errorObjectReply(400, "invalid-body", "请求格式不正确。",
                                    "The request is not valid JSON.");
        }
        // The locale only picks the language of this route's plain text messages; a missing or
        // different value means Chinese.
        bool english = jsonString(*body, "locale") == "en-US";
        std::string email = trimmed(jsonString(*body, "email").value_or(""));
        // The password is taken as typed, without trimming, here and at registration; trimming in
        // one place alone would make some passwords fail.
        std::string password = jsonString(*body, "password").value_or("");
        std::string deviceId = jsonString(*body, "deviceId").value_or("");
        if (!isPlausibleEmail(email)) {
            return messageReply(
                400, english ? "Enter a valid e-mail address." : "请输入有效的邮箱地址。");
        }
        Result<std::optional<AccountRecord>, std::string> account = store->findAccount(email);
        if (!account) {
            return internalError(account.error());
        }
        bool matches = false;
        if (*account) {
            Result<std::string, std::string> hash = store->passwordHash((*account)->id);
            if (!hash) {
                return internalError(hash.error());
            }
            matches = verifyPassword(password, *hash);
        } else {
            // The result is dropped on purpose: matches stays false, so an unknown address gets
            // the same 401 as a wrong password, and the call is made for its running time.
            verifyPassword(password, dummyHash());
        }
        if (!matches) {
            return messageReply(401, english ? "The e-mail address or password is incorrect."
                                             : "邮箱或密码不正确。");
        }
        // matches can be true only when an account was found, so dereferencing it is valid from
        // here on.
        Result<std::string, std::string> token = store->createSession((*account)->id, nowMs());
        if (!token) {
            return internalError(token.error());
        }
        return okReply(200, signInResult(*token, **account, deviceId));
    });

    server.addRoute(
        "POST", "/api/client/accounts/register", [store, options](const RouteContext& c) {
            Result<Json, std::string> body = parseJson(c.body);
            if (!body || !body->is_object()) {
                return errorObjectReply(400, "invalid-body", "请求格式不正确。",
                                        "The request is not valid JSON.");
            }
            std::string email = trimmed(jsonString(*body, "email").value_or(""));
            std::string password = jsonString(*body, "password").value_or("");
            std::string deviceId = jsonString(*body, "deviceId").value_or("");
            if (!isPlausibleEmail(email)) {
                return errorObjectReply(400, "invalid-email", "请输入有效的邮箱地址。",
                                        "Enter a valid e-mail address.");
            }
            // The lower limit counts UTF-16 units and the upper one bytes. Four emoji of four
            // bytes each make 8 units and so are long enough.
            std::size_t units = utf16Units(password);
            if (units < 8) {
                return errorObjectReply(400, "weak-password", "密码至少需要 8 个字符。",
                                        "The password needs at least 8 characters.");
            }
            if (password.size() > 1024) {
                return errorObjectReply(400, "long-password", "密码过长。",
                                        "The password is too long.");
            }
            // The slow hashing happens before the store is entered, so it does not hold the
            // store's lock and keep other requests waiting.
            std::string hash = hashPassword(password, options.passwordIterations);
            auto created = store->createAccount(
                email, hash, isDeviceId(deviceId) ? deviceId : std::string(), nowMs());
            if (!created) {
                return internalError(created.error());
            }
            // No lookup comes first: the insert itself finds the duplicate, so of two
            // registrations for one address at the same time just one succeeds.
            if (!*created) {
                return errorObjectReply(409, "email-taken", "该邮箱已注册，请直接登录。",
                                        "This e-mail address is already registered. "
                                        "Please sign in.");
            }
            auto token = store->createSession((*created)->id, nowMs());
            if (!token) {
                return internalError(token.error());
            }
            return okReply(200, signInResult(*token, **created, deviceId));
        });

    server.addRoute("GET", "/api/client/feedback-tickets", [store](const RouteContext& c) {
        auto account = caller(*store, c.request);
        if (!account) {
            return internalError(account.error());
        }
        if (!*account) {
            return unauthorized();
        }
        int take = 50;
        if (c.request.has_param("take")) {
            std::string text = c.request.get_param_value("take");
            static const std::regex digits("[0-9]{1,3}");
            // The pattern has to be tested first: it limits the text to three digits, so std::stoi
            // can neither throw nor overflow. "007" is read as 7, while "0" and "101" are refused.
            if (!std::regex_match(text, digits) || std::stoi(text) < 1 || std::stoi(text) > 100) {
                return errorObjectReply(400, "invalid-take", "take 必须是 1 到 100 之间的整数。",
                                        "take must be a whole number from 1 to 100.");
            }
            take = std::stoi(text);
        }
        auto tickets = store->listTickets((*account)->id, take);
        if (!tickets) {
            return internalError(tickets.error());
        }
        return okReply(200, std::move(*tickets));
    });

    server.addRoute("POST", "/api/client/feedback-tickets", [store](const RouteContext& c) {
        auto account = caller(*store, c.request);
        if (!account) {
            return internalError(account.error());
        }
        if (!*account) {
            return unauthorized();
        }
        FormInput input = readForm(c.parts);
        // operator[] creates an empty string for a field that was not sent, so an absent field and
        // an empty one are treated alike. For the optional fields the store turns empty text into
        // NULL.
        std::string content = trimmed(input.fields["content"]);
        std::string type = input.fields["type"];
        std::string contact = trimmed(input.fields["contact"]);
        std::string toolId = input.fields["toolId"];
        std::string clientContext = input.fields["clientContext"];
        if (std::optional<Reply> refusal = checkMessage(content, input.attachments)) {
            return *refusal;
        }
        if (!isTicketType(type)) {
            return errorObjectReply(400, "invalid-type", "请选择反馈类型。",
                                    "Choose a feedback type.");
        }
        if (utf16Units(contact) > 200) {
            return errorObjectReply(400, "invalid-contact", "联系方式不能超过 200 个字符。",
                                    "The contact can have at most 200 characters.");
        }
        if (!toolId.empty() && !isToolId(toolId)) {
            return errorObjectReply(400, "invalid-tool", "相关工具无效。",
                                    "The tool is not valid.");
        }
        if (!clientContext.empty()) {
            // Parsed only as a check; the text is stored as the client sent it.
            Result<Json, std::string> parsed = parseJson(clientContext);
            if (clientContext.size() > 4096 || !parsed || !parsed->is_object()) {
                return errorObjectReply(400, "invalid-client-context", "客户端信息无效。",
                                        "The client context is not valid.");
            }
        }
        auto ticket = store->createTicket((*account)->id, type, content, contact, toolId,
                                          clientContext, input.attachments, nowMs());
        if (!ticket) {
            return internalError(ticket.error());
        }
        return okReply(201, std::move(*ticket));
    });

    server.addRoute(
        "POST", "/api/client/feedback-tickets/([^/]+)/messages", [store](const RouteContext& c) {
            auto account = caller(*store, c.request);
            if (!account) {
                return internalError(account.error());
            }
            if (!*account) {
                return unauthorized();
            }
            std::string ticketId = c.match[1].str();
            FormInput input = readForm(c.parts);
            std::string content = trimmed(input.fields["content"]);
            if (std::optional<Reply> refusal = checkMessage(content, input.attachments)) {
                return *refusal;
            }
            // The store checks owner and closed state in the same transaction as the insert, so
            // this handler needs no check of its own beforehand. The reply moves the ticket to
            // "user_replied".
            auto added = store->addMessage(ticketId, (*account)->id, "user", content,
                                           input.attachments, "user_replied", nowMs());
            if (!added) {
                return internalError(added.error());
            }
            if (*added == AccountStore::AddOutcome::NoSuchTicket) {
                return errorObjectReply(404, "no-such-ticket", "工单不存在。",
                                        "There is no such ticket.");
            }
            if (*added == AccountStore::AddOutcome::Closed) {
                return errorObjectReply(409, "ticket-closed", "工单已关闭，不能继续回复。",
                                        "This ticket is closed and can no longer receive replies.");
            }
            // Read in a separate step after the message was committed, so the answer may already
            // hold a change that staff made in between.
            auto ticket = store->ticket(ticketId, (*account)->id);
            if (!ticket || !*ticket) {
                return internalError(ticket ? "the ticket vanished" : ticket.error());
            }
            return okReply(200, std::move(**ticket));
        });

    server.addRoute("GET", "/api/client/feedback-attachments/([^/]+)",
                    [store](const RouteContext& c) {
                        auto account = caller(*store, c.request);
                        if (!account) {
                            return internalError(account.error());
                        }
                        if (!*account) {
                            return unauthorized();
                        }
                        // Another account's image gives the same empty result as an id that does
                        // not exist, so the 404 does not reveal which ids are in use.
                        auto attachment = store->attachment(c.match[1].str(), (*account)->id);
                        if (!attachment) {
                            return internalError(attachment.error());
                        }
                        if (!*attachment) {
                            return errorObjectReply(404, "no-such-attachment", "附件不存在。",
                                                    "There is no such attachment.");
                        }
                        // Built by hand because the body is the raw image, not the JSON envelope
                        // of the other replies.
                        Reply reply;
                        reply.status = 200;
                        reply.body = std::move((*attachment)->bytes);
                        reply.contentType = (*attachment)->mediaType;
                        return reply;
                    });
}

}  // namespace kl::devserver
