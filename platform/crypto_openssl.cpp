// The crypto port on OpenSSL 3 (EVP interfaces only).

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/encoding.h"
#include "platform/crypto.h"

namespace kl::crypto {

namespace {

// Files are read in pieces of this size where the scheme allows it.
constexpr std::size_t kReadPiece = 1 << 20;
// Mapped files larger than this have their pages released while the check runs.
constexpr std::size_t kReleaseAbove = 8u << 20;

// The newest OpenSSL error as text; the thread's error queue is left empty.
std::string openSslError(std::string_view what) {
    unsigned long code = ERR_peek_last_error();
    std::string text(what);
    // Zero means the queue was empty; the text is then `what` alone, such as "out of memory".
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += " (";
        text += buffer;
        text += ")";
    }
    // Older entries go as well, so a later failure on this thread cannot report the cause of this
    // one.
    ERR_clear_error();
    return text;
}

// Drops one reference, since EVP_PKEY is counted: a digest context set up with the key holds its
// own.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

const unsigned char* bytesOf(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

// Matches by algorithm name alone; key size and parameters are not looked at. RSA keys come under
// two names, the general one and the one restricted to PSS, and both serve RsaPssSha256. No key
// fits both schemes.
bool keyFitsScheme(EVP_PKEY* key, SignatureScheme scheme) {
    if (scheme == SignatureScheme::Ed25519) {
        return EVP_PKEY_is_a(key, "ED25519") == 1;
    }
    return EVP_PKEY_is_a(key, "RSA") == 1 || EVP_PKEY_is_a(key, "RSA-PSS") == 1;
}

// A SubjectPublicKeyInfo in DER with nothing after it, of any algorithm.
Result<KeyPtr, std::string> parsePublicKeyDer(std::string_view der) {
    // d2i_PUBKEY moves the cursor to the first byte it did not consume; the check for trailing
    // bytes below rests on that.
    const unsigned char* cursor = bytesOf(der);
    KeyPtr key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
    if (!key) {
        return fail(openSslError("the public key is not a readable SubjectPublicKeyInfo"));
    }
    // A 44-byte Ed25519 key handed over as 45 bytes leaves the cursor at 44 and the end at 45, so
    // it is refused. Otherwise many different byte strings would be accepted as the same key.
    if (cursor != bytesOf(der) + der.size()) {
        ERR_clear_error();
        return fail(std::string("the public key has bytes after its end"));
    }
    return key;
}

// A private key in PEM, of any algorithm.
Result<KeyPtr, std::string> parsePrivateKeyPem(std::string_view pem) {
    // The BIO reads straight from `pem` without copying it, so the text has to stay alive for as
    // long as the BIO does.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        return fail(openSslError("out of memory"));
    }
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        return fail(openSslError("the private key is not readable PEM"));
    }
    return key;
}

// The key `parsed` when it suits `scheme`; `what` names it in the refusal ("public key").
Result<KeyPtr, std::string> keyForScheme(Result<KeyPtr, std::string> parsed, SignatureScheme scheme,
                                         std::string_view what) {
    // A parse failure skips the check and goes back with its own text; the key is touched only
    // when there is one.
    if (parsed && !keyFitsScheme(parsed->get(), scheme)) {
        ERR_clear_error();
        std::string refusal = "the ";
        refusal += what;
        refusal +=
            scheme == SignatureScheme::Ed25519 ? " is not an Ed25519 key" : " is not an RSA key";
        return fail(std::move(refusal));
    }
    // `parsed` is a by-value parameter, so this return moves it out; the key inside has a single
    // owner and could not be copied.
    return parsed;
}

Result<KeyPtr, std::string> readPublicKey(SignatureScheme scheme, std::string_view der) {
    return keyForScheme(parsePublicKeyDer(der), scheme, "public key");
}

Result<KeyPtr, std::string> readPrivateKey(SignatureScheme scheme, std::string_view pem) {
    return keyForScheme(parsePrivateKeyPem(pem), scheme, "private key");
}

// Puts PSS padding with SHA-256 for MGF1 and a 32-byte salt on a signing or verifying
// context.
bool configurePss(EVP_PKEY_CTX* pctx) {
    // The padding comes first because OpenSSL accepts a PSS salt length only once the padding is
    // PSS. Failure is zero or a negative number, hence the > 0 tests, and the first refusal stops
    // the chain. Signing and verifying both pass through here, so their parameters cannot drift
    // apart.
    return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) > 0 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, static_cast<int>(kRsaPssSaltBytes)) > 0;
}

// An open file, closed when it goes.
class File {
public:
    static Result<File, std::string> open(const std::filesystem::path& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return fail("cannot open " + path.string() + ": " + std::strerror(errno));
        }
        return File(fd);
    }
    // The source is left with -1, so only one of the two objects closes the descriptor.
    File(File&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    File& operator=(File&&) = delete;
    ~File() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int fd() const { return m_fd; }

    // Calls `piece` with the file's contents in order, in pieces of at most kReadPiece.
    template <class Fn>
    Status<std::string> readAll(Fn&& piece) const {
        // One buffer serves all rounds, so a view given to `piece` holds good only during that
        // call. A read may return less than was asked for; that is harmless, as a digest does not
        // depend on where the cuts fall.
        std::vector<char> buffer(kReadPiece);
        for (;;) {
            ssize_t got = ::read(m_fd, buffer.data(), buffer.size());
            if (got < 0) {
                // A signal that arrives before any data is no error; the same read is tried again.
                if (errno == EINTR) {
                    continue;
                }
                return fail(std::string("cannot read the file: ") + std::strerror(errno));
            }
            // The end of the file. An empty file gets here at once: `piece` is never called and
            // the digest is that of an empty message.
            if (got == 0) {
                return Ok{};
            }
            // The text comes from the OpenSSL queue, so `piece` should answer false only for a
            // failed OpenSSL call.
            if (!piece(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
                return fail(openSslError("the digest failed"));
            }
        }
    }

private:
    explicit File(int fd) : m_fd(fd) {}
    int m_fd;
};

// A read-only mapping of a whole file. While a large mapping is in use, a helper thread
// releases its pages every few milliseconds: a page that is needed again is read back from
// the file (the mapping is never written), so the reader sees the same bytes while the
// process never holds more than a few megabytes of the file at a time.
class MappedFile {
public:
    // Handed out by pointer because the helper thread keeps the object's address and a mutex
    // cannot be moved. The mapping does not need the descriptor once it exists, so `file` may be
    // closed earlier.
    static Result<std::unique_ptr<MappedFile>, std::string> map(const File& file) {
        struct stat info {};
        if (::fstat(file.fd(), &info) != 0) {
            return fail(std::string("cannot read the file: ") + std::strerror(errno));
        }
        auto mapped = std::unique_ptr<MappedFile>(new MappedFile());
        mapped->m_size = static_cast<std::size_t>(info.st_size);
        // mmap refuses a length of zero, so an empty file stays unmapped and bytes() gives an
        // empty view.
        if (mapped->m_size == 0) {
            return mapped;
        }
        void* base = ::mmap(nullptr, mapped->m_size, PROT_READ, MAP_PRIVATE, file.fd(), 0);
        if (base == MAP_FAILED) {
            return fail(std::string("cannot map the file: ") + std::strerror(errno));
        }
        // From here on the destructor unmaps the file, whatever happens next.
        mapped->m_base = base;
        ::madvise(base, mapped->m_size, MADV_SEQUENTIAL);
        // This has to be the last step, since the thread reads m_base and m_size without
        // synchronisation and they must be final by then. A file of exactly 8 MiB (8,388,608
        // bytes) gets no thread; one byte more does.
        if (mapped->m_size > kReleaseAbove) {
            mapped->m_releaser = std::thread([raw = mapped.get()] { raw->releasePages(); });
        }
        return mapped;
    }

    // The order is fixed: raise the flag, wake the thread, join it, and only then unmap. A thread
    // still running after munmap would call madvise on addresses that may already belong to
    // something else.
    ~MappedFile() {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        if (m_releaser.joinable()) {
            m_releaser.join();
        }
        if (m_base != nullptr) {
            ::munmap(m_base, m_size);
        }
    }

    // The view points into the mapping and must not be used after this object is gone.
    std::string_view bytes() const {
        return m_base == nullptr ? std::string_view()
                                 : std::string_view(static_cast<const char*>(m_base), m_size);
    }

private:
    MappedFile() = default;

    void releasePages() {
        std::unique_lock lock(m_mutex);
        // The mutex is free during the wait and held while pages are released, so the destructor
        // may have to wait for one round to end. The predicate is tested before sleeping too, so a
        // flag raised early ends the loop at once.
        while (!m_wake.wait_for(lock, std::chrono::milliseconds(3), [this] { return m_done; })) {
            ::madvise(m_base, m_size, MADV_DONTNEED);
        }
    }

    void* m_base = nullptr;
    std::size_t m_size = 0;
    std::thread m_releaser;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    // Guarded by m_mutex, as both the helper thread and the destroying thread use it.
    bool m_done = false;
};

// One verification. `feed` hands the message to the context: for Ed25519 in one piece
// through EVP_DigestVerify, for RSA-PSS in any number of pieces.
class Verifier {
public:
    // Refuses an unreadable or unsuitable key before any signature or message is looked at. The
    // context comes out ready for either verifyWhole() or update() and final(), depending on the
    // scheme.
    static Result<Verifier, std::string> start(SignatureScheme scheme, std::string_view spkiDer) {
        Result<KeyPtr, std::string> key = readPublicKey(scheme, spkiDer);
        if (!key) {
            return fail(std::move(key).error());
        }
        MdCtxPtr ctx(EVP_MD_CTX_new());
        if (!ctx) {
            return fail(openSslError("out of memory"));
        }
        // Filled in by the init call and owned by `ctx`, so it is not freed here.
        EVP_PKEY_CTX* pctx = nullptr;
        // Ed25519 does its own hashing inside the algorithm, and OpenSSL wants no digest named for
        // it.
        const char* digest = scheme == SignatureScheme::Ed25519 ? nullptr : "SHA256";
        if (EVP_DigestVerifyInit_ex(ctx.get(), &pctx, digest, nullptr, nullptr, key->get(),
                                    nullptr) != 1 ||
            (scheme == SignatureScheme::RsaPssSha256 && !configurePss(pctx))) {
            return fail(openSslError("the public key cannot be used for this signature scheme"));
        }
        return Verifier(scheme, std::move(key).value(), std::move(ctx));
    }

    // The signature length the key gives, for the early "wrong length" answer.
    bool lengthFits(std::string_view signature) const {
        if (m_scheme == SignatureScheme::Ed25519) {
            return signature.size() == 64;
        }
        // An RSA signature is as long as the modulus: a 3072-bit key gives 384 bytes, a 2048-bit
        // key 256.
        return signature.size() == static_cast<std::size_t>(EVP_PKEY_get_size(m_key.get()));
    }

    // OpenSSL answers 1 for a match, 0 for a mismatch and possibly a negative number for an error.
    // The last two both become false, and the queue is emptied because their cause is not
    // reported.
    bool verifyWhole(std::string_view signature, std::string_view message) {
        int outcome = EVP_DigestVerify(m_ctx.get(), bytesOf(signature), signature.size(),
                                       bytesOf(message), message.size());
        ERR_clear_error();
        return outcome == 1;
    }

    bool update(std::string_view piece) {
        return EVP_DigestVerifyUpdate(m_ctx.get(), piece.data(), piece.size()) == 1;
    }

    // Closes the digest over everything given to update(), so a Verifier serves for one signature.
    // Errors count as "not valid", as in verifyWhole().
    bool final(std::string_view signature) {
        int outcome = EVP_DigestVerifyFinal(m_ctx.get(), bytesOf(signature), signature.size());
        ERR_clear_error();
        return outcome == 1;
    }

private:
    Verifier(SignatureScheme scheme, KeyPtr key, MdCtxPtr ctx)
        : m_scheme(scheme), m_key(std::move(key)), m_ctx(std::move(ctx)) {}

    SignatureScheme m_scheme;
    // Kept for lengthFits(), which asks the key for its size.
    KeyPtr m_key;
    MdCtxPtr m_ctx;
};

// The counterpart of Verifier, good for one signature: Ed25519 goes through signWhole(), RSA-PSS
// through update() any number of times and then final().
class Signer {
public:
    static Result<Signer, std::string> start(SignatureScheme scheme, std::string_view pem) {
        Result<KeyPtr, std::string> key = readPrivateKey(scheme, pem);
        if (!key) {
            return fail(std::move(key).error());
        }
        MdCtxPtr ctx(EVP_MD_CTX_new());
        if (!ctx) {
            return fail(openSslError("out of memory"));
        }
        EVP_PKEY_CTX* pctx = nullptr;
        const char* digest = scheme == SignatureScheme::Ed25519 ? nullptr : "SHA256";
        // Digest and PSS settings must stay the same as in Verifier::start(), or signatures made
        // here would no longer verify there.
        if (EVP_DigestSignInit_ex(ctx.get(), &pctx, digest, nullptr, nullptr, key->get(),
                                  nullptr) != 1 ||
            (scheme == SignatureScheme::RsaPssSha256 && !configurePss(pctx))) {
            return fail(openSslError("the private key cannot be used for this signature scheme"));
        }
        return Signer(std::move(key).value(), std::move(ctx));
    }

    // Ed25519 signing hashes the message twice, the second time with a value derived from the
    // first, so the whole message has to be at hand.
    Result<std::string, std::string> signWhole(std::string_view message) {
        std::size_t length = 0;
        // Without a buffer this call only tells the length, 64 for Ed25519; the signature is made
        // by the second call.
        if (EVP_DigestSign(m_ctx.get(), nullptr, &length, bytesOf(message), message.size()) != 1) {
            return fail(openSslError("signing failed"));
        }
        std::string signature(length, '\0');
        if (EVP_DigestSign(m_ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                           bytesOf(message), message.size()) != 1) {
            return fail(openSslError("signing failed"));
        }
        // The second call sets `length` to the bytes really written, which may be fewer than first
        // announced.
        signature.resize(length);
        return signature;
    }

    bool update(std::string_view piece) {
        return EVP_DigestSignUpdate(m_ctx.get(), piece.data(), piece.size()) == 1;
    }

    // Asking for the length leaves the digest open, so the second call can still finish it. The
    // PSS salt is random, so two signatures of the same message differ although both verify; do
    // not compare them byte by byte.
    Result<std::string, std::string> final() {
        std::size_t length = 0;
        if (EVP_DigestSignFinal(m_ctx.get(), nullptr, &length) != 1) {
            return fail(openSslError("signing failed"));
        }
        std::string signature(length, '\0');
        if (EVP_DigestSignFinal(m_ctx.get(), reinterpret_cast<unsigned char*>(signature.data()),
                                &length) != 1) {
            return fail(openSslError("signing failed"));
        }
        signature.resize(length);
        return signature;
    }

private:
    Signer(KeyPtr key, MdCtxPtr ctx) : m_key(std::move(key)), m_ctx(std::move(ctx)) {}
    KeyPtr m_key;
    MdCtxPtr m_ctx;
};

Result<std::string, std::string> pemOf(EVP_PKEY* key, bool isPrivate) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        return fail(openSslError("out of memory"));
    }
    // No cipher or passphrase is given, so a private key comes out as unencrypted PEM text.
    int written =
        isPrivate ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                  : PEM_write_bio_PUBKEY(bio.get(), key);
    if (written != 1) {
        return fail(openSslError("the key could not be written as PEM"));
    }
    char* data = nullptr;
    // `data` points into the BIO's own memory, so the text is copied before `bio` is freed on
    // return.
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

// A null context is the one mark for "unavailable"; the methods of Sha256 test it before they use
// it.
struct Sha256::Impl {
    MdCtxPtr ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : m_impl(std::make_unique<Impl>()) {
    if (!m_impl->ctx || EVP_DigestInit_ex(m_impl->ctx.get(), EVP_sha256(), nullptr) != 1) {
        // A context that could not be set up is dropped, which brings both kinds of failure down
        // to the same null mark.
        ERR_clear_error();
        m_impl->ctx.reset();
    }
}

bool Sha256::available() const {
    return m_impl->ctx != nullptr;
}

// Defaulted here because unique_ptr can only delete Impl where its definition is known.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    if (!m_impl->ctx) {
        return;
    }
    EVP_DigestUpdate(m_impl->ctx.get(), bytes.data(), bytes.size());
}

// Without a context this gives 32 zero bytes, which look like any other digest, so a caller has to
// ask available() first.
std::array<std::uint8_t, 32> Sha256::finish() {
    std::array<std::uint8_t, 32> digest{};
    if (!m_impl->ctx) {
        return digest;
    }
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_impl->ctx.get(), digest.data(), &length);
    return digest;
}

std::string Sha256::finishHex() {
    // Tested before finish() so that its zero bytes are not passed on as 64 digits.
    if (!m_impl->ctx) {
        return {};
    }
    std::array<std::uint8_t, 32> digest = finish();
    return hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// If SHA-256 is unavailable, update() does nothing and the empty result is the only sign of it.
std::string sha256Hex(std::string_view bytes) {
    Sha256 hasher;
    hasher.update(bytes);
    return hasher.finishHex();
}

Result<bool, std::string> verify(SignatureScheme scheme, std::string_view spkiDer,
                                 std::string_view signature, std::string_view message) {
    Result<Verifier, std::string> verifier = Verifier::start(scheme, spkiDer);
    if (!verifier) {
        return fail(std::move(verifier).error());
    }
    // Comes after the key was read, so a bad key is a failure even when the signature also has the
    // wrong length.
    if (!verifier->lengthFits(signature)) {
        return false;
    }
    if (scheme == SignatureScheme::Ed25519) {
        return verifier->verifyWhole(signature, message);
    }
    // A digest that breaks down says nothing about the signature, so it is a failure and not a
    // false answer.
    if (!verifier->update(message)) {
        return fail(openSslError("the digest failed"));
    }
    return verifier->final(signature);
}

Result<bool, std::string> verifyFile(SignatureScheme scheme, std::string_view spkiDer,
                                     std::string_view signature,
                                     const std::filesystem::path& path) {
    Result<Verifier, std::string> verifier = Verifier::start(scheme, spkiDer);
    if (!verifier) {
        return fail(std::move(verifier).error());
    }
    // Opened before the length check, so a missing file is a failure whatever the signature looks
    // like. With a signature of the wrong length the contents are not read at all.
    Result<File, std::string> file = File::open(path);
    if (!file) {
        return fail(std::move(file).error());
    }
    if (!verifier->lengthFits(signature)) {
        return false;
    }
    if (scheme == SignatureScheme::Ed25519) {
        auto mapped = MappedFile::map(*file);
        if (!mapped) {
            return fail(std::move(mapped).error());
        }
        // `mapped` has to live until the check returns, since the verifier reads directly from its
        // pages.
        return verifier->verifyWhole(signature, (*mapped)->bytes());
    }
    // Each piece goes straight into the digest, so memory use stays at one buffer whatever the
    // file size.
    Status<std::string> read =
        file->readAll([&verifier](std::string_view piece) { return verifier->update(piece); });
    if (!read) {
        return fail(std::move(read).error());
    }
    return verifier->final(signature);
}

namespace {

// Uses keyFitsScheme(), so a key is given only a scheme that verify() and sign() accept it for.
Result<SignatureScheme, std::string> schemeOfKey(EVP_PKEY* key) {
    if (keyFitsScheme(key, SignatureScheme::Ed25519)) {
        return SignatureScheme::Ed25519;
    }
    if (keyFitsScheme(key, SignatureScheme::RsaPssSha256)) {
        return SignatureScheme::RsaPssSha256;
    }
    ERR_clear_error();
    return fail(std::string("the key is neither an Ed25519 nor an RSA key"));
}

}  // namespace

Result<SignatureScheme, std::string> schemeOfPublicKey(std::string_view spkiDer) {
    auto key = parsePublicKeyDer(spkiDer);
    if (!key) {
        return fail(std::move(key).error());
    }
    return schemeOfKey(key->get());
}

Result<SignatureScheme, std::string> schemeOfPrivateKey(std::string_view privateKeyPem) {
    auto key = parsePrivateKeyPem(privateKeyPem);
    if (!key) {
        return fail(std::move(key).error());
    }
    return schemeOfKey(key->get());
}

Result<std::string, std::string> generatePrivateKeyPem(SignatureScheme scheme) {
    // The call is variadic and reads the RSA size as a size_t, so the cast is needed; a plain int
    // there would be undefined behaviour. Ed25519 takes no further argument.
    KeyPtr key(scheme == SignatureScheme::Ed25519
                   ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                   : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(3072)));
    if (!key) {
        return fail(openSslError("the key could not be generated"));
    }
    return pemOf(key.get(), true);
}

// No scheme is asked for or checked, so a readable key of another algorithm is converted too.
Result<std::string, std::string> publicKeyPemOf(std::string_view privateKeyPem) {
    auto key = parsePrivateKeyPem(privateKeyPem);
    if (!key) {
        return fail(std::move(key).error());
    }
    return pemOf(key->get(), false);
}

Result<std::string, std::string> sign(SignatureScheme scheme, std::string_view privateKeyPem,
                                      std::string_view message) {
    Result<Signer, std::string> signer = Signer::start(scheme, privateKeyPem);
    if (!signer) {
        return fail(std::move(signer).error());
    }
    // The branch must match the scheme given to start(): Ed25519 contexts do not take a message in
    // pieces.
    if (scheme == SignatureScheme::Ed25519) {
        return signer->signWhole(message);
    }
    if (!signer->update(message)) {
        return fail(openSslError("the digest failed"));
    }
    return signer->final();
}

Result<std::string, std::string> signFile(SignatureScheme scheme, std::string_view privateKeyPem,
                                          const std::filesystem::path& path) {
    Result<Signer, std::string> signer = Signer::start(scheme, privateKeyPem);
    if (!signer) {
        return fail(std::move(signer).error());
    }
    // The key is checked first, so when both key and file are bad the failure is about the key.
    Result<File, std::string> file = File::open(path);
    if (!file) {
        return fail(std::move(file).error());
    }
    if (scheme == SignatureScheme::Ed25519) {
        auto mapped = MappedFile::map(*file);
        if (!mapped) {
            return fail(std::move(mapped).error());
        }
        return signer->signWhole((*mapped)->bytes());
    }
    Status<std::string> read =
        file->readAll([&signer](std::string_view piece) { return signer->update(piece); });
    // A read error ends the work before final(), so no signature is made over part of a file.
    if (!read) {
        return fail(std::move(read).error());
    }
    return signer->final();
}

}  // namespace kl::crypto
