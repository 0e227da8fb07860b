/*
 * Builds the catalogues and catalogue answers the shell's tests start from, one valid manifest for
 * each id, in the order given. Catalogues hold parsed manifests behind a shared pointer, while the
 * endpoint's answer stays JSON text.
 */
#pragma once

// Catalogues and states for the shell's tests.

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "core/manifest.h"
#include "tests/core/test_manifests.h"

namespace kl::testing {

inline ToolManifest testTool(const std::string& id, const std::string& iconKey = "batch-rename") {
    Json entry = validManifestJson(id);
    entry["iconKey"] = iconKey;
    entry["displayName"] = {{"zh-CN", "工具 " + id}, {"en-US", "Tool " + id}};
    return manifestFromJson(std::move(entry)).value();
}

inline Catalogue catalogueOf(std::initializer_list<std::string> ids) {
    auto tools = std::make_shared<std::vector<ToolManifest>>();
    for (const std::string& id : ids) {
        tools->push_back(testTool(id));
    }
    return tools;
}

// A manifest list document as the catalogue endpoint answers it.
inline std::string catalogueBody(std::initializer_list<std::string> ids) {
    Json list = Json::array();
    for (const std::string& id : ids) {
        // Takes the fixture as it is: the icon key and display names that testTool sets are not
        // applied here.
        list.push_back(validManifestJson(id));
    }
    return toJsonText(Json{{"generatedAt", "2026-06-08T10:00:00.000Z"}, {"manifests", list}});
}

}  // namespace kl::testing
