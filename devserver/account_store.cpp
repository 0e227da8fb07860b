/*
 * Keeps accounts, sessions, tickets, messages and attachments in one SQLite database and derives
 * the password and token hashes stored there. Methods called on an open store hold m_mutex for
 * their whole run, so request threads can share the single connection; ticketJson and
 * insertMessage take no lock and rely on their caller's. SQL runs through Statement, which carries
 * a prepare or bind error along until step, and writes that span several rows go through
 * inTransaction. A database error comes back as a failure with a text, while an expected miss is
 * an ordinary value such as an empty optional, false or an AddOutcome.
 */
#include "devserver/account_store.h"

#include <array>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include "base/time.h"

namespace kl::devserver {

namespace {

// In a stored hash the 16 salt bytes take 24 base64 characters and the 32 key bytes take 44.
// verifyPassword refuses a key of another length, so changing kKeyBytes would shut out the
// accounts already in a database.
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;

std::string base64(std::string_view bytes) {
    // Every 3 bytes, or a rest of them, become 4 characters, and EVP_EncodeBlock also writes a
    // closing zero byte. For 16 bytes that is 4 * 6 + 1 = 25; the resize then cuts the string to
    // the 24 characters reported.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(bytes.data()),
                                 static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::optional<std::string> unbase64(std::string_view text) {
    // Padded base64 comes in groups of four characters, so any other length is refused before
    // decoding.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out(text.size() / 4 * 3, '\0');
    int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(text.data()),
                                 static_cast<int>(text.size()));
    if (length < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t padding = 0;
    // For a 16-byte salt the 24 characters decode to 18 bytes, and the two "=" at the end mean
    // that the last 2 are not data. A 32-byte key has 44 characters, 33 decoded bytes and one "=".
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) {
        ++padding;
    }
    out.resize(static_cast<std::size_t>(length) - padding);
    return out;
}

// The source of salts, session tokens and the random part of row ids. The string holds raw bytes,
// zero bytes included, so its size has to be used and not a C string length.
std::string randomBytes(std::size_t count) {
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        // No randomness means no safe token or salt; the demo service cannot go on.
        std::abort();
    }
    return bytes;
}

// Derives a key of kKeyBytes with HMAC-SHA-256. The same password, salt and iteration count give
// the same key, which is what verifyPassword relies on. OpenSSL takes the count as an int, so it
// has to stay within that range.
std::optional<std::string> pbkdf2(std::string_view password, std::string_view salt,
                                  std::uint32_t iterations) {
    std::string key(kKeyBytes, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(key.size()),
                          reinterpret_cast<unsigned char*>(key.data())) != 1) {
        return std::nullopt;
    }
    return key;
}

// Gives 64 lower-case digits for the 32 digest bytes. No salt is mixed in, so one token maps to
// one text and a session can be found through its primary key.
std::string sha256Hex(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0F]);
    }
    return out;
}

std::string randomHex(std::size_t bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (char c : randomBytes(bytes)) {
        // The cast keeps the shift and the mask within 0 to 15; a negative char would index
        // outside kHex. The byte 0xA7 becomes "a7", so the result is twice as long as the byte
        // count.
        auto b = static_cast<unsigned char>(c);
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

// A prepared statement that finalises itself.
class Statement {
public:
    // A failed prepare is only noted in m_ok and shows up at step, so callers need a single check.
    // m_statement is then null, which sqlite3_finalize accepts in the destructor.
    Statement(sqlite3* db, std::string_view sql) : m_db(db) {
        m_ok = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &m_statement,
                                  nullptr) == SQLITE_OK;
    }
    ~Statement() { sqlite3_finalize(m_statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return m_ok; }
    // SQLite keeps one message per connection, so it has to be read before the next call on m_db
    // replaces it.
    std::string error() const { return sqlite3_errmsg(m_db); }

    // SQLITE_TRANSIENT makes SQLite copy the text at once. Callers bind temporaries such as
    // isoTimestamp(nowMs), which are gone before step runs. After a first failure the later binds
    // are skipped, so the chain can be written without checks.
    Statement& bind(int index, std::string_view text) {
        m_ok =
            m_ok && sqlite3_bind_text(m_statement, index, text.data(),
                                      static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
        return *this;
    }
    Statement& bindBlob(int index, std::string_view bytes) {
        m_ok = m_ok &&
               sqlite3_bind_blob(m_statement, index, bytes.data(), static_cast<int>(bytes.size()),
                                 SQLITE_TRANSIENT) == SQLITE_OK;
        return *this;
    }
    Statement& bind(int index, std::int64_t value) {
        m_ok = m_ok && sqlite3_bind_int64(m_statement, index, value) == SQLITE_OK;
        return *this;
    }
    // Turns empty text into NULL, for optional columns. ticketJson depends on this: it leaves out
    // the keys whose columns are NULL.
    Statement& bindNullable(int index, std::string_view text) {
        if (text.empty()) {
            m_ok = m_ok && sqlite3_bind_null(m_statement, index) == SQLITE_OK;
            return *this;
        }
        return bind(index, text);
    }

    // SQLITE_ROW, SQLITE_DONE, or an error code.
    int step() { return m_ok ? sqlite3_step(m_statement) : SQLITE_MISUSE; }

    // The text is fetched before its length because sqlite3_column_text may convert the value, and
    // the byte count must belong to the converted form. NULL reads as empty text; use isNull where
    // the difference matters.
    std::string text(int column) const {
        const unsigned char* value = sqlite3_column_text(m_statement, column);
        int length = sqlite3_column_bytes(m_statement, column);
        return value == nullptr ? std::string()
                                : std::string(reinterpret_cast<const char*>(value),
                                              static_cast<std::size_t>(length));
    }
    // SQLite answers a null pointer for a blob of no bytes as well as for NULL; both become an
    // empty string.
    std::string blob(int column) const {
        const void* value = sqlite3_column_blob(m_statement, column);
        int length = sqlite3_column_bytes(m_statement, column);
        return value == nullptr
                   ? std::string()
                   : std::string(static_cast<const char*>(value), static_cast<std::size_t>(length));
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(m_statement, column); }
    bool isNull(int column) const {
        return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
    }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_statement = nullptr;
    bool m_ok = false;
};

// For fixed SQL without parameters; the string may hold several statements, as kSchema does. The
// message belongs to SQLite, so it is copied before sqlite3_free.
Status<std::string> execute(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message != nullptr ? message : "unknown database error";
        sqlite3_free(message);
        return fail(text);
    }
    return Ok{};
}

// Runs `body` inside a transaction: committed when it succeeds, rolled back otherwise.
template <class Body>
auto inTransaction(sqlite3* db, Body body) -> decltype(body()) {
    // IMMEDIATE takes the write lock at the start, so what the body reads still holds when it
    // writes, even with an admin command on the same file. Transactions do not nest: a BEGIN
    // inside the body would fail.
    if (Status<std::string> begun = execute(db, "BEGIN IMMEDIATE"); !begun) {
        return fail(begun.error());
    }
    // The statements the body created are finalised as it returns, before COMMIT or ROLLBACK runs.
    // Only a failed Result rolls back; an answer such as AddOutcome::Closed counts as success and
    // commits a transaction that wrote nothing.
    auto result = body();
    if (!result) {
        // A failed rollback leaves nothing to do: SQLite rolls back by itself then.
        (void)execute(db, "ROLLBACK");
        return result;
    }
    if (Status<std::string> committed = execute(db, "COMMIT"); !committed) {
        (void)execute(db, "ROLLBACK");
        return fail(committed.error());
    }
    return result;
}

// Run at each open, so every statement has IF NOT EXISTS. An existing table is left as it is, so a
// column added here does not reach an old database. NOCASE makes addresses that differ only in
// ASCII case the same account. In tickets, updated_at is the text shown and updated_ms the number
// sorted by, so both must be written together. The seq columns keep messages and attachments in
// insertion order, even when their times are equal.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
    id INTEGER PRIMARY KEY,
    email TEXT NOT NULL UNIQUE COLLATE NOCASE,
    password_hash TEXT NOT NULL,
    device_id TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
    token_sha256 TEXT PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id),
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tickets (
    id TEXT PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id),
    type TEXT NOT NULL,
    status TEXT NOT NULL,
    contact TEXT,
    tool_id TEXT,
    client_context TEXT,
    closed_reason TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    updated_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS messages (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    ticket_id TEXT NOT NULL REFERENCES tickets(id),
    author_type TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS attachments (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    message_id TEXT NOT NULL REFERENCES messages(id),
    file_name TEXT NOT NULL,
    media_type TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    data BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS tickets_by_account ON tickets(account_id, updated_ms);
CREATE INDEX IF NOT EXISTS messages_by_ticket ON messages(ticket_id, seq);
CREATE INDEX IF NOT EXISTS attachments_by_message ON attachments(message_id, seq);
)sql";

// Call it right after the failed step, while the connection still holds that error.
std::string stepError(const Statement& statement) {
    return "database error: " + statement.error();
}

}  // namespace

// The result carries all that verifyPassword needs: scheme, iteration count, salt and key. A later
// change of the count therefore leaves older hashes usable. A fresh salt makes two hashes of one
// password differ.
std::string hashPassword(std::string_view password, std::uint32_t iterations) {
    std::string salt = randomBytes(kSaltBytes);
    std::optional<std::string> key = pbkdf2(password, salt, iterations);
    if (!key) {
        std::abort();
    }
    return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + base64(salt) + "$" + base64(*key);
}

bool verifyPassword(std::string_view password, std::string_view stored) {
    // pbkdf2-sha256$<iterations>$<salt>$<key>
    std::array<std::string_view, 4> fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // The first three fields end at a "$", and the last takes the rest. A text with fewer than
        // three "$" is refused.
        std::size_t end = i + 1 < fields.size() ? stored.find('$') : stored.size();
        if (end == std::string_view::npos) {
            return false;
        }
        fields[i] = stored.substr(0, end);
        // After the last field end + 1 would lie one past the end, which remove_prefix does not
        // allow; std::min limits it.
        stored.remove_prefix(std::min(stored.size(), end + 1));
    }
    if (fields[0] != "pbkdf2-sha256") {
        return false;
    }
    std::uint32_t iterations = 0;
    for (char c : fields[1]) {
        // The limit is tested before the next digit is added, so the largest possible value is
        // 100000000 * 10 + 9 = 1000000009. That fits both the uint32_t here and the int that
        // pbkdf2 casts to.
        if (c < '0' || c > '9' || iterations > 100'000'000) {
            return false;
        }
        iterations = iterations * 10 + static_cast<std::uint32_t>(c - '0');
    }
    std::optional<std::string> salt = unbase64(fields[2]);
    std::optional<std::string> expected = unbase64(fields[3]);
    // An empty count field leaves iterations at 0 and is refused here. The length test is needed
    // because the comparison below reads kKeyBytes from both strings.
    if (iterations == 0 || !salt || !expected || expected->size() != kKeyBytes) {
        return false;
    }
    std::optional<std::string> key = pbkdf2(password, *salt, iterations);
    // CRYPTO_memcmp takes the same time wherever the first difference lies, unlike memcmp, so the
    // timing does not show how much of the key agrees.
    return key && CRYPTO_memcmp(key->data(), expected->data(), kKeyBytes) == 0;
}

std::string randomToken(std::size_t count) {
    std::string text = base64(randomBytes(count));
    for (char& c : text) {
        // Swaps the two base64 characters that have a meaning in URLs, and the loop below drops
        // the padding. For 32 random bytes, 44 characters with one "=" become a token of 43.
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    return text;
}

Result<std::unique_ptr<AccountStore>, std::string> AccountStore::open(const std::string& path) {
    sqlite3* db = nullptr;
    // A missing file is created. FULLMUTEX makes single SQLite calls usable from several threads;
    // m_mutex is still needed for sequences of calls that belong together, such as a step and the
    // reading of its error.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a connection even when opening fails, to carry the message,
        // and it must be closed. It is null when there was no memory for it, and sqlite3_close
        // accepts null.
        std::string message = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return fail("cannot open the account database " + path + ": " + message);
    }
    // Another process (an admin command) may hold the file for a moment.
    sqlite3_busy_timeout(db, 5000);
    // The store takes over the connection before the set-up statements, so the early returns below
    // close it through the destructor.
    std::unique_ptr<AccountStore> store(new AccountStore(db));
    // SQLite enforces the REFERENCES clauses only on connections that ask for it, so this has to
    // run at every open.
    if (Status<std::string> made = execute(db, "PRAGMA foreign_keys = ON;"); !made) {
        return fail(made.error());
    }
    if (Status<std::string> made = execute(db, kSchema); !made) {
        return fail("cannot set up the account database: " + made.error());
    }
    return store;
}

AccountStore::~AccountStore() {
    sqlite3_close(m_db);
}

Result<std::optional<AccountRecord>, std::string> AccountStore::findAccount(
    std::string_view email) {
    std::lock_guard lock(m_mutex);
    Statement s(m_db, "SELECT id, email, device_id FROM accounts WHERE email = ?1");
    s.bind(1, email);
    int rc = s.step();
    if (rc == SQLITE_ROW) {
        return std::optional<AccountRecord>(AccountRecord{s.integer(0), s.text(1), s.text(2)});
    }
    if (rc == SQLITE_DONE) {
        return std::optional<AccountRecord>();
    }
    return fail(stepError(s));
}

Result<std::string, std::string> AccountStore::passwordHash(std::int64_t accountId) {
    std::lock_guard lock(m_mutex);
    Statement s(m_db, "SELECT password_hash FROM accounts WHERE id = ?1");
    s.bind(1, accountId);
    // The id is expected to come from findAccount, so a missing row counts as a failure and not as
    // an empty result.
    if (s.step() != SQLITE_ROW) {
        return fail(stepError(s));
    }
    return s.text(0);
}

Result<std::optional<AccountRecord>, std::string> AccountStore::createAccount(
    std::string_view email, std::string_view passwordHash, std::string_view deviceId,
    std::int64_t nowMs) {
    std::lock_guard lock(m_mutex);
    Statement s(m_db,
                "INSERT INTO accounts (email, password_hash, device_id, created_at) "
                "VALUES (?1, ?2, ?3, ?4)");
    s.bind(1, email).bind(2, passwordHash).bind(3, deviceId).bind(4, isoTimestamp(nowMs));
    int rc = s.step();
    // The UNIQUE column reports a taken address through this code, which becomes an empty optional
    // so that the caller can tell it from a database failure.
    if (rc == SQLITE_CONSTRAINT) {
        return std::optional<AccountRecord>();
    }
    if (rc != SQLITE_DONE) {
        return fail(stepError(s));
    }
    // The rowid is that of the connection's latest insert; the lock still held keeps another
    // thread's insert from coming between.
    return std::optional<AccountRecord>(
        AccountRecord{sqlite3_last_insert_rowid(m_db), std::string(email), std::string(deviceId)});
}

Result<std::string, std::string> AccountStore::createSession(std::int64_t accountId,
                                                             std::int64_t nowMs) {
    std::lock_guard lock(m_mutex);
    std::string token = randomToken(32);
    Statement s(m_db,
                "INSERT INTO sessions (token_sha256, account_id, created_at) VALUES (?1, ?2, ?3)");
    // Only the digest is stored, while the token itself goes to the caller once and cannot be read
    // back from the database.
    s.bind(1, sha256Hex(token)).bind(2, accountId).bind(3, isoTimestamp(nowMs));
    if (s.step() != SQLITE_DONE) {
        return fail(stepError(s));
    }
    return token;
}

Result<std::int64_t, std::string> AccountStore::endSessions() {
    std::lock_guard lock(m_mutex);
    // Deletes the rows of every account, so each token given out so far stops matching in
    // accountForToken at its next use. Accounts and tickets stay.
    Statement s(m_db, "DELETE FROM sessions");
    if (s.step() != SQLITE_DONE) {
        return fail(stepError(s));
    }
    return static_cast<std::int64_t>(sqlite3_changes(m_db));
}

Result<std::optional<AccountRecord>, std::string> AccountStore::accountForToken(
    std::string_view token) {
    std::lock_guard lock(m_mutex);
    Statement s(m_db,
                "SELECT a.id, a.email, a.device_id FROM sessions s JOIN accounts a "
                "ON a.id = s.account_id WHERE s.token_sha256 = ?1");
    // The token is hashed the same way as in createSession, so the lookup compares digests. An
    // unknown token is an empty optional, not a failure.
    s.bind(1, sha256Hex(token));
    int rc = s.step();
    if (rc == SQLITE_ROW) {
        return std::optional<AccountRecord>(AccountRecord{s.integer(0), s.text(1), s.text(2)});
    }
    if (rc == SQLITE_DONE) {
        return std::optional<AccountRecord>();
    }
    return fail(stepError(s));
}

// Builds the full ticket as clients see it, with its messages and the details of their attachments
// but not the image bytes. The caller holds m_mutex. A ticket that does not exist is a failure
// here, so callers pass ids they have just read or written.
Result<Json, std::string> AccountStore::ticketJson(std::string_view ticketId) {
    Statement t(m_db,
                "SELECT id, type, status, created_at, updated_at, tool_id, closed_reason, contact "
                "FROM tickets WHERE id = ?1");
    t.bind(1, ticketId);
    if (t.step() != SQLITE_ROW) {
        return fail(stepError(t));
    }
    Json ticket = {{"id", t.text(0)},
                   {"type", t.text(1)},
                   {"status", t.text(2)},
                   {"createdAt", t.text(3)},
                   {"updatedAt", t.text(4)}};
    // Optional columns that are NULL give no key at all, rather than an empty or null value.
    if (!t.isNull(5)) {
        ticket["toolId"] = t.text(5);
    }
    if (!t.isNull(6)) {
        ticket["closedReason"] = t.text(6);
    }
    if (!t.isNull(7)) {
        ticket["contact"] = t.text(7);
    }
    Json messages = Json::array();
    Statement m(m_db,
                "SELECT id, author_type, content, created_at FROM messages WHERE ticket_id = ?1 "
                "ORDER BY seq");
    m.bind(1, ticketId);
    int rc = 0;
    while ((rc = m.step()) == SQLITE_ROW) {
        Json attachments = Json::array();
        Statement a(m_db,
                    "SELECT id, file_name, media_type, size_bytes FROM attachments "
                    "WHERE message_id = ?1 ORDER BY seq");
        // Copied out of the row because it serves twice: to find the attachments and as the
        // message's own id.
        std::string messageId = m.text(0);
        a.bind(1, messageId);
        int arc = 0;
        while ((arc = a.step()) == SQLITE_ROW) {
            attachments.push_back(Json{{"id", a.text(0)},
                                       {"fileName", a.text(1)},
                                       {"mediaType", a.text(2)},
                                       {"sizeBytes", a.integer(3)}});
        }
        // The loop also ends on an error, and without this check a list cut short would pass as
        // complete.
        if (arc != SQLITE_DONE) {
            return fail(stepError(a));
        }
        messages.push_back(Json{{"id", messageId},
                                {"authorType", m.text(1)},
                                {"content", m.text(2)},
                                {"createdAt", m.text(3)},
                                {"attachments", std::move(attachments)}});
    }
    if (rc != SQLITE_DONE) {
        return fail(stepError(m));
    }
    ticket["messages"] = std::move(messages);
    return ticket;
}

Result<Json, std::string> AccountStore::listTickets(std::int64_t accountId, int take) {
    std::lock_guard lock(m_mutex);
    // The rowid breaks ties between tickets changed in the same millisecond, the later created one
    // first. SQLite reads a negative LIMIT as no limit; the service passes 1 to 100.
    Statement s(m_db,
                "SELECT id FROM tickets WHERE account_id = ?1 "
                "ORDER BY updated_ms DESC, rowid DESC LIMIT ?2");
    s.bind(1, accountId).bind(2, static_cast<std::int64_t>(take));
    std::vector<std::string> ids;
    int rc = 0;
    while ((rc = s.step()) == SQLITE_ROW) {
        ids.push_back(s.text(0));
    }
    if (rc != SQLITE_DONE) {
        return fail(stepError(s));
    }
    Json tickets = Json::array();
    // Each ticket is read in full under the same lock, and the first failure gives up the whole
    // list instead of answering with a part of it.
    for (const std::string& id : ids) {
        Result<Json, std::string> ticket = ticketJson(id);
        if (!ticket) {
            return ticket;
        }
        tickets.push_back(std::move(*ticket));
    }
    return tickets;
}

// Writes the message row first, since its attachments refer to it by foreign key. It opens no
// transaction itself: both callers run it inside inTransaction, which takes the message back when
// a later attachment fails.
Status<std::string> AccountStore::insertMessage(std::string_view ticketId,
                                                std::string_view authorType,
                                                std::string_view content,
                                                const std::vector<NewAttachment>& attachments,
                                                std::int64_t nowMs) {
    std::string messageId = "FM-" + randomHex(8);
    Statement m(m_db,
                "INSERT INTO messages (id, ticket_id, author_type, content, created_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5)");
    m.bind(1, messageId)
        .bind(2, ticketId)
        .bind(3, authorType)
        .bind(4, content)
        .bind(5, isoTimestamp(nowMs));
    if (m.step() != SQLITE_DONE) {
        return fail(stepError(m));
    }
    for (const NewAttachment& attachment : attachments) {
        Statement a(m_db,
                    "INSERT INTO attachments (id, message_id, file_name, media_type, size_bytes, "
                    "data) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        // Attachment ids are long and random: they are fetched by id alone.
        a.bind(1, "FA-" + randomHex(16))
            .bind(2, messageId)
            .bind(3, attachment.fileName)
            .bind(4, attachment.mediaType)
            .bind(5, static_cast<std::int64_t>(attachment.bytes.size()))
            .bindBlob(6, attachment.bytes);
        if (a.step() != SQLITE_DONE) {
            return fail(stepError(a));
        }
    }
    return Ok{};
}

Result<Json, std::string> AccountStore::createTicket(
    std::int64_t accountId, std::string_view type, std::string_view content,
    std::string_view contact, std::string_view toolId, std::string_view clientContext,
    const std::vector<NewAttachment>& attachments, std::int64_t nowMs) {
    std::lock_guard lock(m_mutex);
    std::string ticketId = "FT-" + randomHex(8);
    // Ticket, message and attachments are stored together or not at all. The ticket row has to
    // come first, because the message refers to it.
    return inTransaction(m_db, [&]() -> Result<Json, std::string> {
        Statement t(m_db,
                    "INSERT INTO tickets (id, account_id, type, status, contact, tool_id, "
                    "client_context, created_at, updated_at, updated_ms) "
                    "VALUES (?1, ?2, ?3, 'open', ?4, ?5, ?6, ?7, ?7, ?8)");
        // Parameter 7 fills both created_at and updated_at, so a new ticket starts with equal
        // times. Parameter 8 is the same moment as a number.
        t.bind(1, ticketId)
            .bind(2, accountId)
            .bind(3, type)
            .bindNullable(4, contact)
            .bindNullable(5, toolId)
            .bindNullable(6, clientContext)
            .bind(7, isoTimestamp(nowMs))
            .bind(8, nowMs);
        if (t.step() != SQLITE_DONE) {
            return fail(stepError(t));
        }
        if (Status<std::string> inserted =
                insertMessage(ticketId, "user", content, attachments, nowMs);
            !inserted) {
            return fail(inserted.error());
        }
        // Read inside the transaction, where the connection sees its own new rows. If the read
        // fails, the new ticket is rolled back too.
        return ticketJson(ticketId);
    });
}

Result<AccountStore::AddOutcome, std::string> AccountStore::addMessage(
    std::string_view ticketId, std::optional<std::int64_t> accountId, std::string_view authorType,
    std::string_view content, const std::vector<NewAttachment>& attachments,
    std::string_view newStatus, std::int64_t nowMs) {
    std::lock_guard lock(m_mutex);
    return inTransaction(m_db, [&]() -> Result<AddOutcome, std::string> {
        Statement t(m_db, "SELECT status, account_id FROM tickets WHERE id = ?1");
        t.bind(1, ticketId);
        int rc = t.step();
        // With an account id, someone else's ticket is answered like a missing one. Without one,
        // as for staff, the owner is not compared.
        if (rc == SQLITE_DONE || (rc == SQLITE_ROW && accountId && t.integer(1) != *accountId)) {
            return AddOutcome::NoSuchTicket;
        }
        if (rc != SQLITE_ROW) {
            return fail(stepError(t));
        }
        // Comes after the owner test, so a stranger does not learn that a ticket exists and is
        // closed.
        if (t.text(0) == "closed") {
            return AddOutcome::Closed;
        }
        if (Status<std::string> inserted =
                insertMessage(ticketId, authorType, content, attachments, nowMs);
            !inserted) {
            return fail(inserted.error());
        }
        // The new times move the ticket to the top of the lists. As part of the transaction, the
        // status cannot change without the message being stored.
        Statement u(m_db,
                    "UPDATE tickets SET status = ?2, updated_at = ?3, updated_ms = ?4 "
                    "WHERE id = ?1");
        u.bind(1, ticketId).bind(2, newStatus).bind(3, isoTimestamp(nowMs)).bind(4, nowMs);
        if (u.step() != SQLITE_DONE) {
            return fail(stepError(u));
        }
        return AddOutcome::Added;
    });
}

Result<std::optional<Json>, std::string> AccountStore::ticket(
    std::string_view ticketId, std::optional<std::int64_t> accountId) {
    std::lock_guard lock(m_mutex);
    Statement t(m_db, "SELECT account_id FROM tickets WHERE id = ?1");
    t.bind(1, ticketId);
    int rc = t.step();
    // An empty optional covers both a missing ticket and one of another account; nullopt as
    // accountId reads any ticket.
    if (rc == SQLITE_DONE || (rc == SQLITE_ROW && accountId && t.integer(0) != *accountId)) {
        return std::optional<Json>();
    }
    if (rc != SQLITE_ROW) {
        return fail(stepError(t));
    }
    Result<Json, std::string> json = ticketJson(ticketId);
    if (!json) {
        return fail(json.error());
    }
    return std::optional<Json>(std::move(*json));
}

Result<bool, std::string> AccountStore::closeTicket(std::string_view ticketId,
                                                    std::string_view reason, std::int64_t nowMs) {
    std::lock_guard lock(m_mutex);
    Statement u(m_db,
                "UPDATE tickets SET status = 'closed', closed_reason = ?2, updated_at = ?3, "
                "updated_ms = ?4 WHERE id = ?1");
    // An empty reason is stored as NULL, which also clears the reason of an earlier closing.
    u.bind(1, ticketId).bindNullable(2, reason).bind(3, isoTimestamp(nowMs)).bind(4, nowMs);
    if (u.step() != SQLITE_DONE) {
        return fail(stepError(u));
    }
    // SQLite counts the rows that matched, even if their values stay the same, so closing a closed
    // ticket again answers true. False means that the id is unknown.
    return sqlite3_changes(m_db) > 0;
}

Result<bool, std::string> AccountStore::setTicketStatus(std::string_view ticketId,
                                                        std::string_view status,
                                                        std::int64_t nowMs) {
    // The status is written as given, without a check against the known names, so the caller has
    // to validate it as the admin command does.
    std::lock_guard lock(m_mutex);
    Statement u(m_db,
                "UPDATE tickets SET status = ?2, updated_at = ?3, updated_ms = ?4 WHERE id = ?1");
    u.bind(1, ticketId).bind(2, status).bind(3, isoTimestamp(nowMs)).bind(4, nowMs);
    if (u.step() != SQLITE_DONE) {
        return fail(stepError(u));
    }
    return sqlite3_changes(m_db) > 0;
}

Result<std::vector<TicketSummary>, std::string> AccountStore::allTickets() {
    std::lock_guard lock(m_mutex);
    // The subquery takes the message with the lowest seq, which is the text the ticket was opened
    // with. The columns fill TicketSummary by position, so their order must follow its fields.
    Statement s(m_db,
                "SELECT t.id, a.email, t.type, t.status, t.updated_at, "
                "(SELECT content FROM messages m WHERE m.ticket_id = t.id ORDER BY seq LIMIT 1) "
                "FROM tickets t JOIN accounts a ON a.id = t.account_id "
                "ORDER BY t.updated_ms DESC, t.rowid DESC");
    std::vector<TicketSummary> out;
    int rc = 0;
    while ((rc = s.step()) == SQLITE_ROW) {
        out.push_back(
            TicketSummary{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5)});
    }
    if (rc != SQLITE_DONE) {
        return fail(stepError(s));
    }
    return out;
}

Result<std::optional<StoredAttachment>, std::string> AccountStore::attachment(
    std::string_view attachmentId, std::int64_t accountId) {
    std::lock_guard lock(m_mutex);
    // The joins climb from attachment to message to ticket, because only the ticket knows the
    // account. Ownership is thus part of the query, and a foreign id simply finds no row.
    Statement s(m_db,
                "SELECT a.media_type, a.data FROM attachments a "
                "JOIN messages m ON m.id = a.message_id JOIN tickets t ON t.id = m.ticket_id "
                "WHERE a.id = ?1 AND t.account_id = ?2");
    s.bind(1, attachmentId).bind(2, accountId);
    int rc = s.step();
    if (rc == SQLITE_ROW) {
        return std::optional<StoredAttachment>(StoredAttachment{s.text(0), s.blob(1)});
    }
    if (rc == SQLITE_DONE) {
        return std::optional<StoredAttachment>();
    }
    return fail(stepError(s));
}

}  // namespace kl::devserver
