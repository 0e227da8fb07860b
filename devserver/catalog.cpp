/*
 * Builds a test catalogue of tools as JSON text and makes altered copies of a catalogue. Functions
 * take text and return new text, sharing no state, so they can be applied one after another. The
 * generator derives its values from a running number, which makes equal arguments give equal
 * output. The altering functions either edit the parsed JSON through pointers into it and write it
 * out again, or work directly on the characters. Input that does not parse as JSON still gets an
 * answer instead of an error.
 */
#include "devserver/catalog.h"

#include <array>
#include <cstdio>

#include "base/json.h"
#include "base/time.h"

namespace kl::devserver {

// Copies the text in pieces, putting the origin where each placeholder stood. With "a{{origin}}/b"
// the match is at 1, so "a" and the origin are appended and the scan resumes at 11, past the
// ten-character placeholder. Inserted text is never scanned again, so an origin that itself
// contains the placeholder cannot cause an endless loop.
std::string withOrigin(std::string_view text, std::string_view origin) {
    static constexpr std::string_view kPlaceholder = "{{origin}}";
    std::string out;
    out.reserve(text.size());
    size_t position = 0;
    for (;;) {
        size_t found = text.find(kPlaceholder, position);
        if (found == std::string_view::npos) {
            out.append(text.substr(position));
            return out;
        }
        out.append(text.substr(position, found - position));
        out.append(origin);
        position = found + kPlaceholder.size();
    }
}

// Numbers run from 1 to `count`; zero gives an empty manifest list. Number 8, for example, becomes
// tool-00008, version 1.1.8, 9216 bytes, ed25519, category "capture".
std::string generateCatalogue(std::size_t count, std::string_view channel,
                              std::string_view origin) {
    static constexpr std::array<const char*, 4> kCategories = {"capture", "files", "finance",
                                                               "utilities"};
    static constexpr std::array<const char*, 4> kIcons = {"screenshot-ocr", "batch-rename",
                                                          "receipt-parser", "generic"};
    Json manifests = Json::array();
    for (std::size_t i = 1; i <= count; ++i) {
        // Five digits is a minimum width, so numbers above 99999 just get longer; even a 20-digit
        // number fits in the buffer with its prefix and terminator.
        char id[32];
        std::snprintf(id, sizeof id, "tool-%05zu", i);
        std::string version = "1." + std::to_string(i % 7) + "." + std::to_string(i % 13);
        std::string url = std::string(origin) + "/kitelane/packages/generated/" + id + "/" +
                          version + "/" + id + ".zip";
        Json package = {
            {"platform", "windows"},
            {"downloadUrl", url},
            {"sizeBytes", 1024 * (i % 50 + 1)},
            {"sha256", std::string(64, '0')},
            {"signature", "base64:AAAA"},
            {"signatureAlgorithm", i % 2 == 0 ? "ed25519" : "rsa-pss-sha256"},
            {"entryCommand", std::string(id) + ".exe"},
            {"launchArgs", Json::array()},
        };
        Json manifest = {
            {"id", id},
            {"name", std::string("Generated tool ") + std::to_string(i)},
            {"displayName",
             {{"zh-CN", "生成工具 " + std::to_string(i)},
              {"en-US", "Generated tool " + std::to_string(i)}}},
            {"summary",
             {{"zh-CN", "用于测试的生成工具，编号 " + std::to_string(i) + "。"},
              {"en-US", "A generated tool for tests, number " + std::to_string(i) + "."}}},
            {"category", kCategories[i % kCategories.size()]},
            {"version", version},
            {"publisher", "Kitelane Labs"},
            {"supportedPlatforms", Json::array({"windows"})},
            {"packages", Json::array({package})},
            {"permissions", Json::array({"file:read"})},
            {"aiCapabilities",
             Json::array(
                 {Json{{"id", "ocr"},
                       {"label", {{"zh-CN", "文字识别"}, {"en-US", "Text recognition"}}}}})},
            {"minimumHubVersion", "0.1.0"},
            {"updatePolicy", {{"channel", channel}}},
            {"changelog",
             Json::array({Json{{"zh-CN", "初始版本。"}, {"en-US", "Initial version."}}})},
            {"iconKey", kIcons[i % kIcons.size()]},
        };
        manifests.push_back(std::move(manifest));
    }
    Json document = {{"generatedAt", "2026-06-01T08:00:00.000Z"},
                     {"manifests", std::move(manifests)}};
    return toJsonText(document);
}

namespace {

// The manifest list of a parsed document, or null.
Json* manifestsOf(Json& document) {
    // Two shapes are accepted: a bare array of manifests, or an object holding them under
    // "manifests".
    if (document.is_array()) {
        return &document;
    }
    if (document.is_object() && document.contains("manifests") &&
        document["manifests"].is_array()) {
        return &document["manifests"];
    }
    return nullptr;
}

// The first package for Windows, or null. The pointer leads into the manifest itself, so writing
// through it changes the document.
Json* windowsPackageOf(Json& manifest) {
    if (!manifest.is_object() || !manifest.contains("packages") ||
        !manifest["packages"].is_array()) {
        return nullptr;
    }
    for (Json& package : manifest["packages"]) {
        if (jsonString(package, "platform") == "windows") {
            return &package;
        }
    }
    return nullptr;
}

}  // namespace

std::string withDocumentFaults(std::string_view catalogue, const FaultPlan& plan) {
    // With nothing to change, the text goes back byte for byte; parsing and writing it again could
    // alter its layout.
    if (!plan.generatedAt && plan.swapPackage.empty() && plan.entryCommand.empty()) {
        return std::string(catalogue);
    }
    Result<Json, std::string> document = parseJson(catalogue);
    if (!document) {
        return std::string(catalogue);
    }
    // A bare array has no place for a time, so there this setting has no effect.
    if (plan.generatedAt && document->is_object()) {
        (*document)["generatedAt"] = *plan.generatedAt;
    }
    Json* manifests = manifestsOf(*document);
    if (manifests == nullptr) {
        return toJsonText(*document);
    }
    auto find = [manifests](std::string_view id) -> Json* {
        for (Json& manifest : *manifests) {
            if (jsonString(manifest, "id") == id) {
                return &manifest;
            }
        }
        return nullptr;
    };
    // Every swap takes the other tool's package as the document had it before any swap.
    Json original = *manifests;
    // If a takes b's package and b takes a's, reading from the copy gives a true exchange; reading
    // the live list would leave both with b's. Ids not found, or tools lacking a Windows package,
    // leave the target as it was.
    for (const auto& [id, other] : plan.swapPackage) {
        Json* manifest = find(id);
        Json* target = manifest != nullptr ? windowsPackageOf(*manifest) : nullptr;
        for (Json& source : original) {
            if (target != nullptr && jsonString(source, "id") == other) {
                if (Json* package = windowsPackageOf(source)) {
                    *target = *package;
                }
            }
        }
    }
    // Runs after the swaps, so the command lands on the package the tool ended up with. The list
    // needs at least one item: the first becomes the entry command, the rest its arguments.
    for (const auto& [id, command] : plan.entryCommand) {
        Json* manifest = find(id);
        if (Json* package = manifest != nullptr ? windowsPackageOf(*manifest) : nullptr) {
            (*package)["entryCommand"] = command.front();
            (*package)["launchArgs"] =
                Json(std::vector<std::string>(command.begin() + 1, command.end()));
        }
    }
    return document->dump(2);
}

// Changes the lowest bit of one character, keeping the length. The first digit after a "version"
// key is preferred because a digit then stays a digit ('1' becomes '0', '8' becomes '9'), so
// "1.1.8" turns into "0.1.8" and the JSON still parses. Without such a digit the first byte is
// changed; empty text stays empty.
std::string withOneByteFlipped(std::string_view text) {
    std::string flipped(text);
    if (flipped.empty()) {
        return flipped;
    }
    std::size_t at = 0;
    std::size_t version = flipped.find("\"version\"");
    if (version != std::string::npos) {
        std::size_t digit = flipped.find_first_of("0123456789", version);
        at = digit != std::string::npos ? digit : 0;
    }
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    return flipped;
}

// Moves the document's time back 30 days, so 2026-06-01 becomes 2026-05-02, and leaves the other
// values alone.
std::string earlierDocument(std::string_view catalogue) {
    Result<Json, std::string> document = parseJson(catalogue);
    // There is no time to move here, so an added newline makes the result differ from the input.
    if (!document || !document->is_object()) {
        return std::string(catalogue) + "\n";
    }
    // A missing or unreadable time counts as exactly 30 days after the epoch, so the subtraction
    // gives zero, not a negative instant.
    std::optional<std::int64_t> made =
        parseIsoInstant(jsonString(*document, "generatedAt").value_or(""));
    constexpr std::int64_t kMonthMs = 30LL * 24 * 60 * 60 * 1000;
    (*document)["generatedAt"] = isoTimestamp(made.value_or(kMonthMs) - kMonthMs);
    return document->dump(2);
}

}  // namespace kl::devserver
