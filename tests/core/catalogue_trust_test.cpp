// Catalogue trust: which lists the hub refuses given their signature, the policy and what it
// accepted from the same address before; the record it keeps of each address; signature
// addresses; the signature check itself with real keys.

#include "core/catalogue_trust.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "core/install_pipeline.h"
#include "core/install_receipt.h"
#include "platform/crypto.h"

namespace kl {
namespace {

constexpr std::string_view kAddress = "https://example.test/kitelane/tools/stable/manifests.json";

// Rows call catalogueRefusal with the record of the address, the policy, the outcome of the
// signature check and the date of the list. The last column holds the expected error code.
TEST(CatalogueTrust, RefusalTable) {
    using Policy = CatalogueSignaturePolicy;
    using Sig = CatalogueSignature;
    // An empty signedSince means the address is on record but has not sent a signed list, so
    // WhenOffered still accepts an unsigned list from it.
    const CatalogueSource unknownSigned{std::string(kAddress), "", ""};
    // Signed since 2 June, with 1 June 08:00 as the newest accepted date. The three dates below
    // lie before, on and after that mark; with a valid signature only the May one is stale against
    // it.
    const CatalogueSource knownSigned{std::string(kAddress), "2026-06-02T00:00:00.000Z",
                                      "2026-06-01T08:00:00.000Z"};
    // This address has signed before but left no date to compare with, so even the May list
    // passes.
    const CatalogueSource signedNoDate{std::string(kAddress), "2026-06-02T00:00:00.000Z", ""};
    const std::optional<std::string> older = "2026-05-01T08:00:00.000Z";
    const std::optional<std::string> same = "2026-06-01T08:00:00.000Z";
    const std::optional<std::string> newer = "2026-07-01T08:00:00.000Z";
    struct Case {
        const char* name;
        // Null stands for an address that has no record yet.
        const CatalogueSource* known;
        Policy policy;
        Sig signature;
        std::optional<std::string> generatedAt;
        std::optional<HubErrorCode> refusal;  // nullopt: accepted
    };
    // Age counts only under a valid signature: where the signature was not checked, WhenOffered
    // lets the May list pass although the record holds a June date. A list without a signature is
    // refused once the address has signed, even if its date is newer. A signed list that leaves
    // out generatedAt is stale as soon as a date is on record, since otherwise dropping the date
    // would get round the age rule.
    const Case cases[] = {
        {"signed, first time", nullptr, Policy::Required, Sig::Valid, same, std::nullopt},
        {"signed, same age", &knownSigned, Policy::Required, Sig::Valid, same, std::nullopt},
        {"signed, newer", &knownSigned, Policy::WhenOffered, Sig::Valid, newer, std::nullopt},
        {"signed, older", &knownSigned, Policy::WhenOffered, Sig::Valid, older,
         HubErrorCode::CatalogueStale},
        {"signed, without generatedAt after a dated one", &knownSigned, Policy::Required,
         Sig::Valid, std::nullopt, HubErrorCode::CatalogueStale},
        {"signed, undated address", &signedNoDate, Policy::Required, Sig::Valid, older,
         std::nullopt},
        {"unsigned, required", nullptr, Policy::Required, Sig::Absent, same,
         HubErrorCode::CatalogueSignatureMissing},
        {"unsigned, offered, never signed", nullptr, Policy::WhenOffered, Sig::Absent, older,
         std::nullopt},
        {"unsigned, offered, address seen but not signed", &unknownSigned, Policy::WhenOffered,
         Sig::Absent, older, std::nullopt},
        {"unsigned, offered, once signed", &knownSigned, Policy::WhenOffered, Sig::Absent, newer,
         HubErrorCode::CatalogueSignatureMissing},
        {"no key, required", nullptr, Policy::Required, Sig::NotChecked, same,
         HubErrorCode::CatalogueSignatureUnavailable},
        {"no key, offered", &knownSigned, Policy::WhenOffered, Sig::NotChecked, older,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<HubError> refused =
            catalogueRefusal(c.known, c.policy, c.signature, c.generatedAt);
        // A mismatch ends the test here, so the code below reads *c.refusal only when the row
        // really holds one.
        ASSERT_EQ(refused.has_value(), c.refusal.has_value());
        if (refused) {
            EXPECT_EQ(refused->code, *c.refusal);
            EXPECT_FALSE(refused->retryable);
            // Both languages say the sync was refused.
            const std::string* zh = refused->localizedMessage.find(kLocaleZhCN);
            const std::string* en = refused->localizedMessage.find(kLocaleEnUS);
            ASSERT_NE(zh, nullptr);
            ASSERT_NE(en, nullptr);
            EXPECT_NE(zh->find("已拒绝本次同步"), std::string::npos);
            EXPECT_NE(en->find("this sync was refused"), std::string::npos);
            ASSERT_TRUE(refused->metadata.has_value());
            // The metadata carries the code as text, and it must be the same text that enumText
            // gives for the enum value.
            EXPECT_EQ((*refused->metadata)["errorCode"], enumText(*c.refusal));
        }
    }
}

// The steps build on each other: each later call starts from the set an earlier one returned, so
// their order matters.
TEST(CatalogueTrust, AcceptedListsMoveTheRecordOnlyForwardAndOnlyWhenSigned) {
    CatalogueSources sources;
    sources = recordAcceptedCatalogue(sources, kAddress, CatalogueSignature::Absent,
                                      "2026-06-01T08:00:00.000Z", "2026-06-02T00:00:00.000Z");
    EXPECT_TRUE(sources.entries.empty()) << "an unsigned list marks nothing";

    // The first signed list creates the entry. signedSince takes the time of acceptance, 2 June,
    // and newestGeneratedAt takes the list's own date, 1 June.
    sources = recordAcceptedCatalogue(sources, kAddress, CatalogueSignature::Valid,
                                      "2026-06-01T08:00:00.000Z", "2026-06-02T00:00:00.000Z");
    ASSERT_EQ(sources.entries.size(), 1u);
    EXPECT_EQ(sources.entries[0],
              (CatalogueSource{std::string(kAddress), "2026-06-02T00:00:00.000Z",
                               "2026-06-01T08:00:00.000Z"}));

    // A newer one raises the mark and keeps "signed since"; the same or an undated one
    // leaves it.
    CatalogueSources newer =
        recordAcceptedCatalogue(sources, kAddress, CatalogueSignature::Valid,
                                "2026-07-01T08:00:00.000Z", "2026-07-02T00:00:00.000Z");
    EXPECT_EQ(newer.entries[0].newestGeneratedAt, "2026-07-01T08:00:00.000Z");
    // This list was accepted on 2 July, yet signedSince stays at 2 June: it marks the first signed
    // list, not the latest.
    EXPECT_EQ(newer.entries[0].signedSince, "2026-06-02T00:00:00.000Z");
    // Comparing the whole set shows that an undated list neither clears the July mark nor adds a
    // second entry for the address.
    EXPECT_EQ(recordAcceptedCatalogue(newer, kAddress, CatalogueSignature::Valid, std::nullopt,
                                      "2026-07-03T00:00:00.000Z"),
              newer);

    // Another address goes first; the file round-trips.
    CatalogueSources two =
        recordAcceptedCatalogue(newer, "https://other.test/m.json", CatalogueSignature::Valid,
                                std::nullopt, "2026-07-03T00:00:00.000Z");
    ASSERT_EQ(two.entries.size(), 2u);
    EXPECT_EQ(two.entries[0].address, "https://other.test/m.json");
    // The new entry was accepted without a date, so the round trip covers an undated entry beside
    // a dated one.
    EXPECT_EQ(catalogueSourcesFromJson(toJson(two)), two);
}

TEST(CatalogueTrust, SourcesFromDamagedJsonKeepWhatIsUsable) {
    // Five elements leave two entries. The first "a" wins over its repeat, while the element
    // without an address and the plain string are dropped. "b" stays although its signedSince is a
    // number; the unusable field just becomes empty, which counts as never signed.
    Json value = parseJson(R"({"version":1,"sources":[
        {"address":"a","signedSince":"s","newestGeneratedAt":"n"},
        {"address":"a","signedSince":"repeat"},
        {"signedSince":"no address"},
        "not an object",
        {"address":"b","signedSince":7}]})")
                     .value();
    CatalogueSources sources = catalogueSourcesFromJson(value);
    ASSERT_EQ(sources.entries.size(), 2u);
    EXPECT_EQ(sources.entries[0], (CatalogueSource{"a", "s", "n"}));
    EXPECT_EQ(sources.entries[1], (CatalogueSource{"b", "", ""}));
    // A document that is not an object gives an empty set instead of an error.
    EXPECT_TRUE(catalogueSourcesFromJson(Json::array()).entries.empty());
}

// The suffix goes in front of the question mark, so "/m.json?channel=stable" becomes
// "/m.json.sig?channel=stable". Text that is not an address simply gets the suffix at its end.
TEST(CatalogueTrust, SignatureAddressAppendsToThePathAndKeepsTheQuery) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"http://127.0.0.1:3008/kitelane/tools/stable/manifests.json",
         "http://127.0.0.1:3008/kitelane/tools/stable/manifests.json.sig"},
        {"https://h.test/m.json?channel=stable&platform=windows",
         "https://h.test/m.json.sig?channel=stable&platform=windows"},
        {"https://h.test/", "https://h.test/.sig"},
        {"not a url", "not a url.sig"},
    };
    for (const auto& [address, expected] : cases) {
        EXPECT_EQ(catalogueSignatureUrl(address), expected) << address;
    }
}

// The check over exact bytes with keys of both kinds, in every text form.
TEST(CatalogueTrust, SignatureCheckTable) {
    for (crypto::SignatureScheme scheme :
         {crypto::SignatureScheme::Ed25519, crypto::SignatureScheme::RsaPssSha256}) {
        SCOPED_TRACE(scheme == crypto::SignatureScheme::Ed25519 ? "ed25519" : "rsa");
        std::string privateKey = crypto::generatePrivateKeyPem(scheme).value();
        std::string publicKey = crypto::publicKeyPemOf(privateKey).value();
        // The second key has the same scheme as the first, so the "other key" row fails because
        // the keys differ and not because their kinds do.
        std::string otherPublic =
            crypto::publicKeyPemOf(crypto::generatePrivateKeyPem(scheme).value()).value();
        const std::string body = R"({"generatedAt":"2026-06-01T08:00:00.000Z","manifests":[]})";
        std::string signature = crypto::sign(scheme, privateKey, body).value();
        std::string flipped = body;
        // Byte 5 is the second "e" of "generatedAt"; flipping its lowest bit turns it into "d".
        // The body keeps its length and is still well-formed JSON, so only the signature can tell
        // the two apart.
        flipped[5] = static_cast<char>(flipped[5] ^ 1);
        struct Case {
            const char* name;
            std::string body;
            std::string text;
            std::string key;
            bool valid;
        };
        // White space is treated differently on the two sides: a line break after the signature
        // text is ignored, but one after the body makes the check fail, because the signature
        // covers the exact bytes. Text that holds no signature at all gives false, not an error.
        const Case cases[] = {
            {"hex", body, hexEncode(signature), publicKey, true},
            {"hex with line break", body, hexEncode(signature) + "\n", publicKey, true},
            {"base64", body, base64Encode(signature), publicKey, true},
            {"base64: prefix", body, "base64:" + base64Encode(signature), publicKey, true},
            {"other key", body, hexEncode(signature), otherPublic, false},
            {"one flipped byte", flipped, hexEncode(signature), publicKey, false},
            {"white space appended", body + "\n", hexEncode(signature), publicKey, false},
            {"empty text", body, "", publicKey, false},
            {"not a signature text", body, "<html>not found</html>", publicKey, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Result<bool, std::string> valid = verifyCatalogueSignature(c.body, c.text, c.key);
            // The result has two layers: this line checks that the check could be carried out, the
            // next one what it found.
            ASSERT_TRUE(valid) << valid.error();
            EXPECT_EQ(*valid, c.valid);
        }
        // A key that cannot be read is an error, so callers can tell it from a signature that does
        // not match.
        EXPECT_FALSE(verifyCatalogueSignature(body, hexEncode(signature), "not a key"));
    }
}

TEST(InstallReceipt, JsonRoundTripAndRefusals) {
    InstallReceipt receipt;
    receipt.toolId = "batch-rename";
    receipt.version = "2.0.1";
    receipt.packageSha256 = std::string(64, 'a');
    receipt.packageBytes = 1234;
    receipt.signatureAlgorithm = SignatureAlgorithm::RsaPssSha256;
    receipt.signerKeySha256 = std::string(64, 'b');
    receipt.entryCommand = "bin/batch-rename";
    // The argument with a space in it must come back as one argument, not two.
    receipt.launchArgs = {"--from-hub", "two words"};
    receipt.verifiedAt = "2026-06-02T00:00:00.000Z";
    Json json = toJson(receipt);
    EXPECT_EQ(installReceiptFromJson(json), receipt);
    // Members are removed one at a time from a fresh copy, so each refusal is due to that member
    // alone.
    for (const char* member : {"toolId", "entryCommand", "launchArgs", "signatureAlgorithm",
                               "packageBytes", "receiptVersion"}) {
        Json damaged = json;
        damaged.erase(member);
        EXPECT_FALSE(installReceiptFromJson(damaged)) << "without " << member;
    }
    Json badArgs = json;
    // One element of the wrong type refuses the whole receipt; the good argument beside it is not
    // kept on its own.
    badArgs["launchArgs"] = Json::array({"ok", 3});
    EXPECT_FALSE(installReceiptFromJson(badArgs));
    Json laterVersion = json;
    // A receipt with a version number the reader does not know is refused, even though its other
    // members are intact.
    laterVersion["receiptVersion"] = 2;
    EXPECT_FALSE(installReceiptFromJson(laterVersion));
}

TEST(InstallReceipt, FingerprintIsOverTheKeyBytesWhateverThePemLayout) {
    std::string publicKey =
        crypto::publicKeyPemOf(
            crypto::generatePrivateKeyPem(crypto::SignatureScheme::Ed25519).value())
            .value();
    std::string fingerprint = publicKeyFingerprint(publicKey).value();
    EXPECT_EQ(fingerprint.size(), 64u);
    // The hash is taken over the decoded key, not over the PEM text, so blanks and line breaks
    // around the text leave it unchanged.
    EXPECT_EQ(fingerprint, crypto::sha256Hex(decodePublicKeyPem(publicKey).value()));
    EXPECT_EQ(publicKeyFingerprint("\n  " + publicKey + "\n\n").value(), fingerprint);
    std::string shortForm = shortFingerprint(fingerprint);
    // The short form shows the first 16 of the 64 hex digits, in four groups of four.
    EXPECT_EQ(shortForm, fingerprint.substr(0, 4) + " " + fingerprint.substr(4, 4) + " " +
                             fingerprint.substr(8, 4) + " " + fingerprint.substr(12, 4));
    EXPECT_FALSE(publicKeyFingerprint(""));
}

}  // namespace
}  // namespace kl
