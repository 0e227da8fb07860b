#include "host/command_line.h"

#include <string_view>

namespace kl::host {

namespace {

constexpr std::string_view kAutomation = "--automation";
constexpr std::string_view kCatalogueUrl = "--catalogue-url";

}  // namespace

CommandLine parseCommandLine(int argc, char** argv) {
    CommandLine line;
    std::optional<std::string> catalogueUrl;
    if (argc > 0) {
        line.rest.emplace_back(argv[0]);
    }
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == kAutomation) {
            line.automation = true;
        } else if (arg == kCatalogueUrl) {
            if (i + 1 < argc) {
                catalogueUrl = argv[++i];
            } else {
                line.notes.push_back("--catalogue-url needs an address; ignored");
            }
        } else if (arg.starts_with(kCatalogueUrl) && arg.size() > kCatalogueUrl.size() &&
                   arg[kCatalogueUrl.size()] == '=') {
            catalogueUrl = std::string(arg.substr(kCatalogueUrl.size() + 1));
        } else {
            line.rest.emplace_back(arg);
        }
    }
    if (catalogueUrl) {
        if (line.automation) {
            line.catalogueUrl = std::move(catalogueUrl);
        } else {
            line.notes.push_back("--catalogue-url is only honoured with --automation; ignored");
        }
    }
    return line;
}

}  // namespace kl::host
