/*
 * Builds what the devserver says about its demo packages: reads the package index, writes its
 * entries into a catalogue and finds the file behind a package address. The index is read first,
 * and the resulting list is passed to each catalogue rewrite, where id and version together select
 * the entry. Catalogue faults are worked into the same rewrite, as altered copies of the index
 * values, so the list itself stays unchanged. The addresses written into the catalogue end in the
 * index's file path, which is the path the lookup later checks and resolves under the packages
 * folder.
 */
#include "devserver/demo_packages.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/json.h"

namespace kl::devserver {

namespace {

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Another digest of the same form (one hexadecimal digit changed).
std::string otherDigest(std::string digest) {
    // A leading "0" becomes "1" and anything else becomes "0", so "a3f0" turns into "03f0" and the
    // result differs from its input. An empty digest has no digit to change and stays empty.
    if (!digest.empty()) {
        digest[0] = digest[0] == '0' ? '1' : '0';
    }
    return digest;
}

// A signature text of the same form and length that is not the package's.
std::string otherSignature(const std::string& text) {
    std::string_view rest = text;
    bool prefixed = rest.starts_with("base64:");
    if (prefixed) {
        rest.remove_prefix(7);
    }
    // Hexadecimal is tried first because its digits are also base64 characters: "abcd" would
    // decode either way, to different bytes.
    std::optional<std::string> bytes =
        isEvenHex(rest) ? hexDecode(rest) : forgivingBase64Decode(rest);
    // Without a decoded byte to alter there is nothing to derive from, so a fixed one-byte
    // hexadecimal text stands in.
    if (!bytes || bytes->empty()) {
        return "00";
    }
    (*bytes)[bytes->size() / 2] ^= 0x5a;
    // The changed bytes go back into the notation they came in, prefix included, so that only the
    // value differs.
    if (isEvenHex(rest)) {
        return hexEncode(*bytes);
    }
    return (prefixed ? "base64:" : "") + base64Encode(*bytes);
}

}  // namespace

Result<std::vector<DemoPackage>, std::string> readPackageIndex(
    const std::filesystem::path& folder) {
    std::ifstream in(folder / "packages.json", std::ios::binary);
    // A missing index counts as success with no packages; only an index that is there but
    // malformed is an error.
    if (!in) {
        return std::vector<DemoPackage>{};
    }
    std::ostringstream text;
    text << in.rdbuf();
    Result<Json, std::string> index = parseJson(text.str());
    if (!index) {
        return fail("packages.json is not JSON: " + index.error());
    }
    std::vector<DemoPackage> packages;
    const Json* list = jsonMember(*index, "packages");
    if (list == nullptr || !list->is_array()) {
        return fail(std::string("packages.json has no package list"));
    }
    // A missing text field becomes empty instead of failing the whole index, and a negative size
    // becomes 0 before the cast, which would otherwise turn -1 into a huge unsigned number.
    for (const Json& entry : *list) {
        packages.push_back(
            {jsonString(entry, "toolId").value_or(""), jsonString(entry, "version").value_or(""),
             jsonString(entry, "file").value_or(""),
             static_cast<std::uint64_t>(
                 std::max<std::int64_t>(0, jsonInteger(entry, "sizeBytes").value_or(0))),
             jsonString(entry, "sha256").value_or(""), jsonString(entry, "signature").value_or(""),
             jsonString(entry, "signatureAlgorithm").value_or("ed25519")});
    }
    return packages;
}

std::string withDemoPackages(std::string_view catalogue, const std::vector<DemoPackage>& packages,
                             std::string_view origin, const FaultPlan& plan) {
    Result<Json, std::string> document = parseJson(catalogue);
    if (!document) {
        return std::string(catalogue);
    }
    // Two layouts are accepted: a bare array of manifests, or an object holding them under
    // "manifests".
    Json* manifests = document->is_array() ? &*document : nullptr;
    if (manifests == nullptr && document->is_object() && document->contains("manifests")) {
        manifests = &(*document)["manifests"];
    }
    if (manifests == nullptr || !manifests->is_array()) {
        return std::string(catalogue);
    }
    for (Json& manifest : *manifests) {
        std::string id = jsonString(manifest, "id").value_or("");
        // The offered version is written before the lookup below, so the package filled in is the
        // one of that version. With several offers for one tool the last one stands.
        for (const auto& [tool, offered] : plan.offerVersion) {
            if (tool == id) {
                manifest["version"] = offered;
            }
        }
        std::string version = jsonString(manifest, "version").value_or("");
        auto found = std::find_if(packages.begin(), packages.end(), [&](const DemoPackage& p) {
            return p.toolId == id && p.version == version;
        });
        // Without a matching package the manifest keeps its own package list, but an offered
        // version written above remains.
        if (found == packages.end() || !manifest.contains("packages") ||
            !manifest["packages"].is_array()) {
            continue;
        }
        for (Json& package : manifest["packages"]) {
            if (jsonString(package, "platform") != "windows") {
                continue;
            }
            // Several fault lists for one tool are joined by commas into a single path segment:
            // "a" and "b" give "/_fault/a,b/kitelane/packages/…".
            std::string faults;
            for (const auto& [tool, list] : plan.packageFaults) {
                if (tool == id) {
                    faults += (faults.empty() ? "" : ",") + list;
                }
            }
            std::string path = "/kitelane/packages/" + found->file;
            package["downloadUrl"] =
                std::string(origin) + (faults.empty() ? "" : "/_fault/" + faults) + path;
            package["sizeBytes"] = found->sizeBytes;
            package["sha256"] =
                contains(plan.badDigest, id) ? otherDigest(found->sha256) : found->sha256;
            package["signature"] = contains(plan.emptySignature, id) ? std::string()
                                   : contains(plan.badSignature, id)
                                       ? otherSignature(found->signature)
                                       : found->signature;
            package["signatureAlgorithm"] = found->signatureAlgorithm;
            // Only the first Windows package of a manifest is filled in.
            break;
        }
    }
    return document->dump(2);
}

std::optional<std::filesystem::path> packageFile(const std::filesystem::path& folder,
                                                 std::string_view path) {
    std::filesystem::path file = folder;
    std::size_t start = 0;
    // "<=" gives a trailing slash one more round: for "a/" the last part is empty and the path is
    // refused, as is an empty path.
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        std::string_view part = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        bool plain = !part.empty() && part != "." && part != "..";
        // The cast matters: std::isalnum is undefined for the negative values a plain char can
        // hold.
        for (char c : part) {
            plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' ||
                              c == '-');
        }
        if (!plain) {
            return std::nullopt;
        }
        file /= std::string(part);
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    std::error_code error;
    // The overload with an error code does not throw; a failed lookup simply counts as no file.
    if (!std::filesystem::is_regular_file(file, error)) {
        return std::nullopt;
    }
    return file;
}

}  // namespace kl::devserver
