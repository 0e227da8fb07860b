// Signature text and PEM decoding, and verification with them: the fuzzed text is read as a
// signature (checked against a fixed package and key: only the real signature may pass) and
// as a public key PEM (checked with the real signature: only the real key may pass).

#include "base/encoding.h"
#include "core/install_pipeline.h"
#include "platform/crypto.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct Keys {
    std::string publicPem;
    std::string publicDer;
    std::string signature;  // bytes, over kPackage
};

constexpr std::string_view kPackage = "a package of the fuzzing run";

const Keys& keys() {
    static const Keys made = [] {
        using namespace kl;
        std::string privatePem =
            crypto::generatePrivateKeyPem(crypto::SignatureScheme::Ed25519).value();
        Keys k;
        k.publicPem = crypto::publicKeyPemOf(privatePem).value();
        k.publicDer = decodePublicKeyPem(k.publicPem).value();
        k.signature = crypto::sign(crypto::SignatureScheme::Ed25519, privatePem, kPackage).value();
        return k;
    }();
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kl;
    std::string_view text = fuzz::textOf(data, size);
    const Keys& k = keys();

    Result<std::string, std::string> signature = decodeSignatureText(text);
    Result<bool, std::string> valid = verifySignature(SignatureVerification{
        SignatureAlgorithm::Ed25519, kPackage, k.publicPem, std::string(text)});
    fuzz::require(valid.ok() == signature.ok(), "verification and decoding disagree");
    if (valid && *valid) {
        fuzz::require(*signature == k.signature, "a signature that was never made is accepted");
    }
    (void)verifySignature(SignatureVerification{SignatureAlgorithm::RsaPssSha256, kPackage,
                                                k.publicPem, std::string(text)});

    Result<std::string, std::string> key = decodePublicKeyPem(text);
    Result<bool, std::string> withKey = verifySignature(SignatureVerification{
        SignatureAlgorithm::Ed25519, kPackage, std::string(text), hexEncode(k.signature)});
    if (withKey && *withKey) {
        fuzz::require(key.ok() && *key == k.publicDer, "a key that was never trusted is accepted");
    }
    (void)verifySignature(SignatureVerification{SignatureAlgorithm::RsaPssSha256, kPackage,
                                                std::string(text), hexEncode(k.signature)});
    return 0;
}
