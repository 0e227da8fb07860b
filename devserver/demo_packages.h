#pragma once

// The demo catalogue's packages: built from demo-tools/ at build time (kl_demo_packager) into a
// folder with an index, packages.json. The devserver serves the files under
// /kitelane/packages/<path> and fills each catalogue entry's Windows package (address, size,
// digest, signature, algorithm) from the index, so the catalogue always matches the packages of
// this build.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "devserver/faults.h"

namespace kl::devserver {

struct DemoPackage {
    std::string toolId;
    std::string version;
    std::string file;  // relative to the packages folder, "/" separated
    std::uint64_t sizeBytes = 0;
    std::string sha256;
    std::string signature;
    std::string signatureAlgorithm;

    bool operator==(const DemoPackage&) const = default;
};

// The entries of <folder>/packages.json. A folder without an index holds no packages.
Result<std::vector<DemoPackage>, std::string> readPackageIndex(const std::filesystem::path& folder);

// The catalogue text with the Windows package of every manifest that has a demo package of
// its id and version filled in, and the plan's catalogue faults applied to those entries
// (offer-version first, then bad-digest, bad-signature, empty-signature, package-faults).
// Text that is not a JSON document comes back unchanged.
std::string withDemoPackages(std::string_view catalogue, const std::vector<DemoPackage>& packages,
                             std::string_view origin, const FaultPlan& plan);

// The file a package path names inside `folder`, when the path is made of plain names
// (letters, digits, ".", "_", "-"; no "." or ".." component) and the file exists.
std::optional<std::filesystem::path> packageFile(const std::filesystem::path& folder,
                                                 std::string_view path);

}  // namespace kl::devserver
