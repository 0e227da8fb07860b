#pragma once

// Digests and package signatures. The hub checks every package it installs with these, and
// the publisher tools sign with the same code, so a signature made here is exactly what the
// hub accepts.
//
// Keys cross this interface as DER bytes of a SubjectPublicKeyInfo (public keys) or as PEM
// text (private keys, publisher side only). A verification answers true or false for a key
// that could be read; a key that cannot be read for the scheme is a failure (a text), not a
// false answer. Every function is safe to call from any thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kl::crypto {

enum class SignatureScheme {
    // Ed25519 as in RFC 8032, without pre-hashing: the signature covers the message itself.
    Ed25519,
    // RSASSA-PSS (RFC 8017) with SHA-256, MGF1 with SHA-256 and a 32-byte salt.
    RsaPssSha256,
};

inline constexpr std::size_t kRsaPssSaltBytes = 32;

// SHA-256 over data given in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // False when the library offers no SHA-256 (a broken installation); then nothing is
    // hashed and finishHex() answers "".
    bool available() const;

    void update(std::string_view bytes);
    // The digest of everything given so far. The hasher cannot be used afterwards.
    std::array<std::uint8_t, 32> finish();
    // finish() as 64 lower-case hexadecimal digits.
    std::string finishHex();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits ("" when unavailable).
[[nodiscard]] std::string sha256Hex(std::string_view bytes);

// Whether `signature` is a valid signature of `message` under the public key `spkiDer`.
// A signature of the wrong length for the scheme is not valid (false). Fails when the key is
// not a SubjectPublicKeyInfo of the scheme's key type (an RSA key for RSA-PSS, an Ed25519
// key for Ed25519).
[[nodiscard]] Result<bool, std::string> verify(SignatureScheme scheme, std::string_view spkiDer,
                                               std::string_view signature,
                                               std::string_view message);

// verify() over the contents of a file, read once from start to end. The file is never
// held in the heap: RSA-PSS digests it in pieces, and Ed25519 (which must see the whole
// message at once) reads it through a read-only mapping whose pages are released again as
// the check moves on. Fails also when the file cannot be read.
[[nodiscard]] Result<bool, std::string> verifyFile(SignatureScheme scheme, std::string_view spkiDer,
                                                   std::string_view signature,
                                                   const std::filesystem::path& file);

// The scheme a public key (SubjectPublicKeyInfo DER) is for: an Ed25519 key gives Ed25519, an
// RSA key RSASSA-PSS with SHA-256. Fails for a key that cannot be read or is of another type.
[[nodiscard]] Result<SignatureScheme, std::string> schemeOfPublicKey(std::string_view spkiDer);

// The scheme of a private key in PEM, by the same rule.
[[nodiscard]] Result<SignatureScheme, std::string> schemeOfPrivateKey(
    std::string_view privateKeyPem);

// ---- Publisher side: keys and signing -------------------------------------------------------

// A new private key for the scheme (RSA keys have 3072 bits), as PKCS #8 PEM text.
[[nodiscard]] Result<std::string, std::string> generatePrivateKeyPem(SignatureScheme scheme);

// The public key of a private key in PEM, as SubjectPublicKeyInfo PEM text
// ("-----BEGIN PUBLIC KEY-----").
[[nodiscard]] Result<std::string, std::string> publicKeyPemOf(std::string_view privateKeyPem);

// A signature of `message` with the private key in PEM. Fails when the key cannot be read or
// is not of the scheme's key type.
[[nodiscard]] Result<std::string, std::string> sign(SignatureScheme scheme,
                                                    std::string_view privateKeyPem,
                                                    std::string_view message);

// sign() over the contents of a file (same reading rules as verifyFile).
[[nodiscard]] Result<std::string, std::string> signFile(SignatureScheme scheme,
                                                        std::string_view privateKeyPem,
                                                        const std::filesystem::path& file);

}  // namespace kl::crypto
