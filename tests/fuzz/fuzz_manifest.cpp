// The manifest list: parsing (whole, and entry by entry from the text), validation, the package
// choice, and the reconciliation of a runtime state with the result.

#include "core/catalogue_sync.h"
#include "core/manifest.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kl;
    std::string_view text = fuzz::textOf(data, size);
    Result<Json, std::string> document = parseJson(text);
    // The sync reads the list from its text entry by entry; it must find what the parsed
    // document holds.
    Result<ManifestList, std::string> list = parseManifestListText(text);
    fuzz::require(list.ok() == document.ok(), "the entry reader and the parser disagree on JSON");
    if (!document) {
        return 0;
    }
    (void)manifestListGeneratedAt(*document);
    const Json* entries = document->is_array() ? &*document
                          : document->is_object() && document->contains("manifests")
                              ? &document->at("manifests")
                              : nullptr;
    std::size_t valid = 0;
    if (entries != nullptr && entries->is_array()) {
        for (const Json& entry : *entries) {
            bool isValid = isValidManifest(entry);
            fuzz::require(isValid == manifestFromJson(entry).has_value(),
                          "validation and reading disagree");
            valid += isValid ? 1 : 0;
        }
    }
    std::vector<ToolManifest> manifests = parseManifestList(*document);
    fuzz::require(manifests.size() == valid, "the list keeps other entries than the valid ones");
    fuzz::require(
        list->manifests == manifests && list->generatedAt == manifestListGeneratedAt(*document),
        "the entry reader and the parsed document disagree");
    for (const ToolManifest& manifest : manifests) {
        const ToolPackage& package = windowsPackage(manifest);
        fuzz::require(package.platform == "windows", "a valid manifest without a Windows package");
    }
    HubRuntimeState runtime = reconcileRuntime(emptyRuntimeState(), manifests);
    fuzz::require(runtime.lifecycleStates.size() <= manifests.size(),
                  "more lifecycle states than manifests");
    return 0;
}
