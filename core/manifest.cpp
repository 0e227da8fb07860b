#include "core/manifest.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace kl {

namespace {

bool memberIsString(const Json& object, std::string_view key) {
    return jsonIsString(jsonMember(object, key));
}

bool memberIsArray(const Json& object, std::string_view key) {
    return jsonIsArray(jsonMember(object, key));
}

// True when the member is a string that is one of Kind's texts. Because validation asks this
// first, the readers may dereference enumFromText's result without testing it.
template <class Kind>
bool memberNames(const Json& object, std::string_view key) {
    const Json* member = jsonMember(object, key);
    return member != nullptr && member->is_string() &&
           enumFromText<Kind>(member->get_ref<const std::string&>()).has_value();
}

const std::string& stringMember(const Json& object, std::string_view key) {
    // Only called on members that validation has found to be strings.
    return jsonMember(object, key)->get_ref<const std::string&>();
}

// An array whose every element is a string (an empty array included).
bool allStrings(const Json* array) {
    return array != nullptr && array->is_array() &&
           std::all_of(array->begin(), array->end(),
                       [](const Json& element) { return element.is_string(); });
}

// The tolerant counterpart of allStrings: elements of other types are skipped, so ["a", 1, "b"]
// gives "a", "b".
std::vector<std::string> stringElements(const Json* array) {
    std::vector<std::string> result;
    if (array == nullptr || !array->is_array()) {
        return result;
    }
    result.reserve(array->size());
    for (const Json& element : *array) {
        if (element.is_string()) {
            result.push_back(element.get<std::string>());
        }
    }
    return result;
}

// Only called on packages that passed isValidPackage.
ToolPackage packageFromValid(const Json& value) {
    // sizeBytes is read as a double because validation accepts any JSON number, whole or
    // fractional.
    ToolPackage package;
    package.platform = stringMember(value, "platform");
    package.downloadUrl = stringMember(value, "downloadUrl");
    package.sizeBytes = jsonMember(value, "sizeBytes")->get<double>();
    package.sha256 = stringMember(value, "sha256");
    package.signature = stringMember(value, "signature");
    package.signatureAlgorithm =
        *enumFromText<SignatureAlgorithm>(stringMember(value, "signatureAlgorithm"));
    package.entryCommand = stringMember(value, "entryCommand");
    package.launchArgs = stringElements(jsonMember(value, "launchArgs"));
    return package;
}

// Builds the typed view of an entry that passed isValidManifest.
ToolManifest manifestFromValid(const Json& entry) {
    ToolManifest manifest;
    manifest.id = stringMember(entry, "id");
    manifest.name = stringMember(entry, "name");
    manifest.displayName = localizedTextFromJson(*jsonMember(entry, "displayName"));
    manifest.summary = localizedTextFromJson(*jsonMember(entry, "summary"));
    manifest.category = stringMember(entry, "category");
    manifest.version = stringMember(entry, "version");
    manifest.publisher = stringMember(entry, "publisher");
    manifest.supportedPlatforms = stringElements(jsonMember(entry, "supportedPlatforms"));
    manifest.permissions = stringElements(jsonMember(entry, "permissions"));
    for (const Json& capability : *jsonMember(entry, "aiCapabilities")) {
        manifest.aiCapabilities.push_back(
            {stringMember(capability, "id"),
             localizedTextFromJson(*jsonMember(capability, "label"))});
    }
    manifest.minimumHubVersion = stringMember(entry, "minimumHubVersion");
    manifest.channel =
        *enumFromText<ReleaseChannel>(stringMember(*jsonMember(entry, "updatePolicy"), "channel"));
    for (const Json& line : *jsonMember(entry, "changelog")) {
        manifest.changelog.push_back(localizedTextFromJson(line));
    }
    manifest.iconKey = stringMember(entry, "iconKey");
    for (const Json& package : *jsonMember(entry, "packages")) {
        if (isValidPackage(package)) {
            manifest.package = packageFromValid(package);
            break;
        }
    }
    manifest.entryDigest = std::hash<std::string_view>{}(toJsonText(entry));
    return manifest;
}

// The entries of a manifest list document, or nullptr when it holds none.
template <class Document>
auto* entriesOf(Document& document) {
    using Pointer = decltype(&document);
    // The casts give every return the same type, which auto deduction requires. Pointer is const
    // only when the document is, so the rvalue parseManifestList can empty the entries in place.
    if (document.is_array()) {
        return static_cast<Pointer>(&document);
    }
    if (document.is_object()) {
        auto it = document.find("manifests");
        if (it != document.end() && it->is_array()) {
            return static_cast<Pointer>(&*it);
        }
    }
    return static_cast<Pointer>(nullptr);
}

}  // namespace

bool isLocalizedText(const Json& value) {
    return value.is_object() && memberIsString(value, kLocaleZhCN) &&
           memberIsString(value, kLocaleEnUS);
}

// Checks presence and type only, apart from the platform and the algorithm name, which must match
// exactly. Empty strings and any numeric size pass.
bool isValidPackage(const Json& value) {
    if (!value.is_object()) {
        return false;
    }
    const Json* platform = jsonMember(value, "platform");
    const Json* sizeBytes = jsonMember(value, "sizeBytes");
    return platform != nullptr && platform->is_string() &&
           platform->get_ref<const std::string&>() == kWindowsPlatform &&
           memberIsString(value, "downloadUrl") && memberIsString(value, "sha256") &&
           memberIsString(value, "signature") && memberIsString(value, "entryCommand") &&
           sizeBytes != nullptr && sizeBytes->is_number() &&
           memberNames<SignatureAlgorithm>(value, "signatureAlgorithm") &&
           allStrings(jsonMember(value, "launchArgs"));
}

bool isValidCapability(const Json& value) {
    const Json* label = jsonMember(value, "label");
    return value.is_object() && memberIsString(value, "id") && label != nullptr &&
           isLocalizedText(*label);
}

bool isValidManifest(const Json& value) {
    if (!value.is_object()) {
        return false;
    }
    for (std::string_view key :
         {"id", "name", "category", "version", "publisher", "minimumHubVersion", "iconKey"}) {
        if (!memberIsString(value, key)) {
            return false;
        }
    }
    for (std::string_view key : {"displayName", "summary"}) {
        const Json* text = jsonMember(value, key);
        if (text == nullptr || !isLocalizedText(*text)) {
            return false;
        }
    }
    // Element types are left unchecked here because the readers cope with odd elements: a number
    // among the permissions is skipped and does not reject the tool.
    for (std::string_view key : {"supportedPlatforms", "permissions", "changelog"}) {
        if (!memberIsArray(value, key)) {
            return false;
        }
    }
    const Json* packages = jsonMember(value, "packages");
    // none_of is true for an empty range, so an empty packages array rejects the entry.
    if (packages == nullptr || !packages->is_array() ||
        std::none_of(packages->begin(), packages->end(),
                     [](const Json& package) { return isValidPackage(package); })) {
        return false;
    }
    const Json* capabilities = jsonMember(value, "aiCapabilities");
    // all_of is true for an empty range, so a tool without capabilities passes, while a single
    // malformed capability rejects the whole entry.
    if (capabilities == nullptr || !capabilities->is_array() ||
        !std::all_of(capabilities->begin(), capabilities->end(),
                     [](const Json& capability) { return isValidCapability(capability); })) {
        return false;
    }
    const Json* policy = jsonMember(value, "updatePolicy");
    return policy != nullptr && policy->is_object() &&
           memberNames<ReleaseChannel>(*policy, "channel");
}

std::optional<ToolManifest> manifestFromJson(const Json& entry) {
    if (!isValidManifest(entry)) {
        return std::nullopt;
    }
    return manifestFromValid(entry);
}

std::vector<ToolManifest> parseManifestList(const Json& document) {
    std::vector<ToolManifest> manifests;
    if (const Json* entries = entriesOf(document)) {
        for (const Json& entry : *entries) {
            if (auto manifest = manifestFromJson(entry)) {
                manifests.push_back(std::move(*manifest));
            }
        }
    }
    return manifests;
}

std::vector<ToolManifest> parseManifestList(Json&& document) {
    std::vector<ToolManifest> manifests;
    if (Json* entries = entriesOf(document)) {
        // An upper bound, since invalid entries add nothing.
        manifests.reserve(entries->size());
        for (Json& entry : *entries) {
            if (auto manifest = manifestFromJson(entry)) {
                manifests.push_back(std::move(*manifest));
            }
            // Done for rejected entries as well. The array keeps its length, so the iteration
            // stays valid, and the manifest has already copied what it needs.
            entry = nullptr;  // its memory serves the next manifests
        }
    }
    return manifests;
}

// Collects manifests from inside the parser's callback; the tree that remains serves only to find
// generatedAt.
Result<ManifestList, std::string> parseManifestListText(std::string_view text) {
    using Event = Json::parse_event_t;
    ManifestList list;
    // The entries are the elements of the root array (depth 1) or of the root object's
    // `manifests` array (depth 2). A later member of that name replaces an earlier one, as it
    // does in a parsed document.
    enum class Root { Other, Array, Object } root = Root::Other;
    bool manifestsMember = false;  // the root object's member being read is `manifests`
    // True while the parser is inside the array that holds the entries.
    bool inEntries = false;
    // Returning true keeps a value in the tree, false discards it. For {"manifests": [{...}, 7]}
    // the key and the array start arrive at depth 1, and the object's end and the 7 at depth 2:
    // the object is converted, the 7 dropped.
    auto filter = [&](int depth, Event event, Json& parsed) {
        if (depth == 0) {
            if (event == Event::array_start) {
                root = Root::Array;
                inEntries = true;
            } else if (event == Event::object_start) {
                root = Root::Object;
            }
            return true;
        }
        if (root == Root::Object && depth == 1) {
            if (event == Event::key) {
                manifestsMember = parsed.get_ref<const std::string&>() == "manifests";
                if (manifestsMember) {
                    // With "manifests" given twice, first as [a, b] and then as [c], only c
                    // remains; if the second value is not an array, none remain.
                    list.manifests.clear();
                }
            } else if (event == Event::array_start) {
                // An array under any other member leaves this false, so objects inside it are
                // never taken for entries.
                inEntries = manifestsMember;
            } else if (event == Event::array_end) {
                inEntries = false;
            }
            return true;
        }
        if (!inEntries || depth != (root == Root::Array ? 1 : 2)) {
            return true;  // a part of an entry, or of a member other than the entries
        }
        switch (event) {
            case Event::object_start:
                return true;  // read the entry whole
            case Event::object_end:
                // Only at its end does the parser hand over the object with all its members, so
                // validation has to wait until here.
                if (auto manifest = manifestFromJson(parsed)) {
                    list.manifests.push_back(std::move(*manifest));
                }
                return false;
            default:
                return false;  // an entry that is not an object is not a manifest
        }
    };
    Result<Json, std::string> document = parseJson(text, filter);
    // Manifests collected before the error are discarded with the list: text cut off after 500
    // entries gives the error, not 500 manifests.
    if (!document) {
        return fail(std::move(document).error());
    }
    // Still present in the tree, because the filter keeps the root object's other members. A root
    // array gives nullopt.
    list.generatedAt = manifestListGeneratedAt(*document);
    return list;
}

std::optional<std::string> manifestListGeneratedAt(const Json& document) {
    if (!document.is_object()) {
        return std::nullopt;
    }
    return jsonString(document, "generatedAt");
}

// The choice was made when the manifest was built. The reference points into the manifest and must
// not outlive it.
const ToolPackage& windowsPackage(const ToolManifest& manifest) {
    return manifest.package;
}

}  // namespace kl
