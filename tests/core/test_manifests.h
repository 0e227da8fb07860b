#pragma once

// A complete, valid manifest entry for tests to vary.

#include "base/json.h"

namespace kl::testing {

inline Json validManifestJson(const std::string& id = "batch_rename",
                              const std::string& version = "1.2.0") {
    return Json::parse(R"({
        "id": ")" + id +
                       R"(",
        "name": "Batch Rename",
        "displayName": {"zh-CN": "批量重命名", "en-US": "Batch Rename"},
        "summary": {"zh-CN": "按规则批量改名", "en-US": "Rename files by rules"},
        "category": "files",
        "version": ")" +
                       version + R"(",
        "publisher": "Kitelane",
        "supportedPlatforms": ["windows"],
        "packages": [{
            "platform": "windows",
            "downloadUrl": "https://example.test/batch_rename.zip",
            "sizeBytes": 1024,
            "sha256": "ABCDEF",
            "signature": "base64:c2ln",
            "signatureAlgorithm": "ed25519",
            "entryCommand": "batch_rename.exe",
            "launchArgs": ["--hub"]
        }],
        "permissions": ["directory:read"],
        "aiCapabilities": [{"id": "rules", "label": {"zh-CN": "规则", "en-US": "Rules"}}],
        "minimumHubVersion": "0.1.0",
        "updatePolicy": {"channel": "stable"},
        "changelog": [{"zh-CN": "首个版本", "en-US": "First release"}],
        "iconKey": "batch-rename"
    })");
}

}  // namespace kl::testing
