/*
 * Converts install receipts to and from JSON, loads them from the version folders of installed
 * tools, and derives the fingerprint of a signer's key. The disk readers go through readReceiptIn,
 * which takes a file's text through parseJson and installReceiptFromJson and then compares the
 * tool id inside with the folder it was found in. readInstallReceipt passes its failures on, while
 * the kept-version and bulk readers treat a bad receipt as absent. Nothing is cached, so each call
 * sees the disk as it is then.
 */
#include "core/install_receipt.h"

#include "core/install_pipeline.h"
#include "platform/crypto.h"
#include "platform/data_file.h"
#include "platform/tool_folders.h"

namespace kl {

namespace {

constexpr std::size_t kMaxReceiptBytes = 64 * 1024;

}  // namespace

Json toJson(const InstallReceipt& receipt) {
    return Json{{"receiptVersion", kInstallReceiptVersion},
                {"toolId", receipt.toolId},
                {"version", receipt.version},
                {"packageSha256", receipt.packageSha256},
                {"packageBytes", receipt.packageBytes},
                {"signatureAlgorithm", enumText(receipt.signatureAlgorithm)},
                {"signerKeySha256", receipt.signerKeySha256},
                {"entryCommand", receipt.entryCommand},
                {"launchArgs", receipt.launchArgs},
                {"verifiedAt", receipt.verifiedAt}};
}

std::optional<InstallReceipt> installReceiptFromJson(const Json& value) {
    // A missing or non-integer receiptVersion gives an empty optional, which differs from 1 and so
    // is refused here too.
    if (!value.is_object() || jsonInteger(value, "receiptVersion") != kInstallReceiptVersion) {
        return std::nullopt;
    }
    InstallReceipt receipt;
    // Pairs each required text member with the address of its field. The first absent one rejects
    // the receipt, so callers never get one that is partly filled.
    for (auto [member, field] :
         {std::pair{"toolId", &receipt.toolId}, std::pair{"version", &receipt.version},
          std::pair{"packageSha256", &receipt.packageSha256},
          std::pair{"signerKeySha256", &receipt.signerKeySha256},
          std::pair{"entryCommand", &receipt.entryCommand},
          std::pair{"verifiedAt", &receipt.verifiedAt}}) {
        std::optional<std::string> text = jsonString(value, member);
        if (!text) {
            return std::nullopt;
        }
        *field = std::move(*text);
    }
    std::optional<std::int64_t> bytes = jsonInteger(value, "packageBytes");
    std::optional<SignatureAlgorithm> algorithm =
        enumFromText<SignatureAlgorithm>(jsonString(value, "signatureAlgorithm").value_or(""));
    const Json* args = jsonMember(value, "launchArgs");
    // The sign is checked before the cast below: -1 would otherwise become 18446744073709551615
    // bytes.
    if (!bytes || *bytes < 0 || !algorithm || args == nullptr || !args->is_array()) {
        return std::nullopt;
    }
    receipt.packageBytes = static_cast<std::uint64_t>(*bytes);
    receipt.signatureAlgorithm = *algorithm;
    for (const Json& arg : *args) {
        // One argument that is not a string rejects the whole receipt; dropping it would start the
        // tool with a different command line.
        if (!arg.is_string()) {
            return std::nullopt;
        }
        receipt.launchArgs.push_back(arg.get<std::string>());
    }
    return receipt;
}

Result<std::string, std::string> publicKeyFingerprint(std::string_view publicKeyPem) {
    Result<std::string, std::string> der = decodePublicKeyPem(publicKeyPem);
    if (!der) {
        return fail(std::move(der).error());
    }
    // Without this check, hashing zero bytes would still give a well-formed digest that looks like
    // a real key's fingerprint.
    if (der->empty()) {
        return fail(std::string("there is no public key"));
    }
    std::string digest = crypto::sha256Hex(*der);
    if (digest.empty()) {
        return fail(std::string("this runtime has no SHA-256"));
    }
    return digest;
}

std::string shortFingerprint(std::string_view fingerprint) {
    std::string text;
    // The space goes in before digits 4, 8 and 12, so none leads or trails: "3fa291" gives "3fa2
    // 91". Shorter input is used as far as it goes.
    for (std::size_t i = 0; i < fingerprint.size() && i < 16; ++i) {
        if (i > 0 && i % 4 == 0) {
            text.push_back(' ');
        }
        text.push_back(fingerprint[i]);
    }
    return text;
}

namespace {

Result<std::optional<InstallReceipt>, std::string> readReceiptIn(
    const std::filesystem::path& dataFolder, std::string_view toolId,
    std::string_view versionFolder) {
    // The id becomes a path component, so it is checked before the path is built. A refused id
    // counts as "no receipt", not as a failure.
    if (dataFolder.empty() || !isPlainFolderName(toolId)) {
        return std::optional<InstallReceipt>();
    }
    std::filesystem::path file = installedToolFolder(dataFolder, toolId) /
                                 std::string(versionFolder) / std::string(kInstallReceiptFile);
    Result<std::optional<std::string>, std::string> text = readDataFile(file, kMaxReceiptBytes);
    if (!text) {
        return fail(std::move(text).error());
    }
    // Two levels of result: the outer one failed above, and an empty inner one means there is no
    // text to parse, which is not an error.
    if (!*text) {
        return std::optional<InstallReceipt>();
    }
    Result<Json, std::string> parsed = parseJson(**text);
    if (!parsed) {
        return fail(file.string() + " is not JSON: " + parsed.error());
    }
    std::optional<InstallReceipt> receipt = installReceiptFromJson(*parsed);
    if (!receipt) {
        return fail(file.string() + " is not an install receipt");
    }
    // A folder copied or renamed to another tool's id would otherwise lend that tool its entry
    // command and signer.
    if (receipt->toolId != toolId) {
        return fail(file.string() + " names another tool (" + receipt->toolId + ")");
    }
    return receipt;
}

}  // namespace

Result<std::optional<InstallReceipt>, std::string> readInstallReceipt(
    const std::filesystem::path& dataFolder, std::string_view toolId) {
    return readReceiptIn(dataFolder, toolId, kCurrentVersionFolder);
}

std::optional<KeptVersion> readKeptVersion(const std::filesystem::path& dataFolder,
                                           std::string_view toolId) {
    Result<std::optional<InstallReceipt>, std::string> receipt =
        readReceiptIn(dataFolder, toolId, kPreviousVersionFolder);
    // Failure and absence are merged here, so the caller cannot tell them apart.
    if (!receipt || !*receipt) {
        return std::nullopt;
    }
    return KeptVersion{std::move(**receipt), folderBytes(keptVersionFolder(dataFolder, toolId))};
}

KeptVersions readKeptVersions(const std::filesystem::path& dataFolder) {
    KeptVersions kept;
    for (const KeptFolder& folder : keptFolders(dataFolder)) {
        Result<std::optional<InstallReceipt>, std::string> receipt =
            readReceiptIn(dataFolder, folder.toolId, kPreviousVersionFolder);
        if (receipt && *receipt) {
            // The size comes from the folder listing, so folderBytes is not called again for each
            // tool.
            kept.emplace(folder.toolId, KeptVersion{std::move(**receipt), folder.bytes});
        }
    }
    return kept;
}

InstallReceipts readInstallReceipts(const std::filesystem::path& dataFolder) {
    InstallReceipts receipts;
    if (dataFolder.empty()) {
        return receipts;
    }
    std::error_code error;
    std::filesystem::path folder = dataFolder / std::string(kInstalledToolsFolder);
    // symlink_status does not follow links, so a link in place of the folder yields no receipts,
    // just as a missing folder does.
    if (std::filesystem::symlink_status(folder, error).type() !=
        std::filesystem::file_type::directory) {
        return receipts;
    }
    for (const std::filesystem::directory_entry& entry :
         std::filesystem::directory_iterator(folder, error)) {
        std::string toolId = entry.path().filename().string();
        if (!isPlainFolderName(toolId) || toolId.starts_with(".")) {
            continue;
        }
        Result<std::optional<InstallReceipt>, std::string> receipt =
            readInstallReceipt(dataFolder, toolId);
        // A bad receipt leaves out only its own tool; the rest are still returned.
        if (receipt && *receipt) {
            receipts.emplace(toolId, std::move(**receipt));
        }
    }
    return receipts;
}

}  // namespace kl
