// kitelane-catalog: a publisher's check of a manifest list before it goes live.
//
//   kitelane-catalog validate FILE|URL [--channel C]
//
// Reads the list from a file, or fetches it from an http(s) address exactly as given, and
// runs the hub's own parser and validation on it. Prints on stdout the id of every manifest
// the hub would accept for the channel (default "stable"), one per line, then
// "dropped: N" with the number of entries it would leave out; stderr names each dropped
// entry and why. Exit status: 0 when the document parsed as JSON, 1 when it could not be
// read or parsed (or the server answered an error status), 2 for a usage error.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "core/catalogue_sync.h"
#include "core/json.h"
#include "core/manifest.h"
#include "core/url.h"
#include "platform/http_curl.h"
#include "platform/manual_loop.h"

namespace {

constexpr const char* kUsage =
    "usage: kitelane-catalog validate FILE|URL [--channel C]\n"
    "  Prints the id of every manifest the hub accepts for channel C (default stable),\n"
    "  one per line, then \"dropped: N\". Exit 0 when the document is JSON.\n";

int usageError(const std::string& message) {
    std::fprintf(stderr, "kitelane-catalog: %s\n%s", message.c_str(), kUsage);
    return 2;
}

bool isHttpAddress(std::string_view source) {
    std::optional<kl::Url> url = kl::parseUrl(source);
    return url && (url->scheme == "http" || url->scheme == "https");
}

kl::Result<std::string, std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return kl::fail("cannot open " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return kl::fail("cannot read " + path);
    }
    return std::move(text).str();
}

kl::Result<std::string, std::string> fetch(const std::string& address) {
    kl::ManualLoop loop;
    kl::CurlHttpClient client(loop);
    kl::HttpRequest request;
    request.url = address;
    request.headers = {{"Accept", "application/json"}};
    request.maxBodyBytes = kl::kMaxCatalogueBytes;
    std::optional<kl::HttpResult> outcome;
    client.start(std::move(request),
                 kl::HttpHandlers{nullptr, nullptr,
                                  [&outcome](kl::HttpResult r) { outcome = std::move(r); }});
    loop.runUntil([&outcome] { return outcome.has_value(); }, std::chrono::hours(1));
    if (!outcome) {
        return kl::fail(std::string("no answer"));
    }
    if (!*outcome) {
        return kl::fail("fetching " + address + " failed: " + outcome->error().message);
    }
    int status = (*outcome)->status();
    if (status < 200 || status > 299) {
        return kl::fail("the server answered status " + std::to_string(status));
    }
    return std::move(**outcome).body;
}

const kl::Json* entriesOf(const kl::Json& document) {
    if (document.is_array()) {
        return &document;
    }
    const kl::Json* manifests = kl::jsonMember(document, "manifests");
    return manifests != nullptr && manifests->is_array() ? manifests : nullptr;
}

int validate(const std::string& source, const std::string& channel) {
    kl::Result<std::string, std::string> text =
        isHttpAddress(source) ? fetch(source) : readFile(source);
    if (!text) {
        std::fprintf(stderr, "kitelane-catalog: %s\n", text.error().c_str());
        return 1;
    }
    kl::Result<kl::Json, std::string> document = kl::parseJson(*text);
    if (!document) {
        std::fprintf(stderr, "kitelane-catalog: not JSON: %s\n", document.error().c_str());
        return 1;
    }
    // The accepted list comes from the same path a sync takes.
    kl::CatalogueFetchResult accepted = kl::catalogueFromBody(*text, channel, "");
    std::size_t acceptedCount = accepted ? accepted->manifests.size() : 0;
    if (accepted) {
        for (const kl::ToolManifest& manifest : accepted->manifests) {
            std::printf("%s\n", manifest.id.c_str());
        }
    }

    std::size_t entries = 0;
    if (const kl::Json* list = entriesOf(*document)) {
        entries = list->size();
        for (std::size_t i = 0; i < list->size(); ++i) {
            const kl::Json& entry = (*list)[i];
            std::string id = kl::jsonString(entry, "id").value_or("");
            if (!kl::isValidManifest(entry)) {
                std::fprintf(stderr, "entry %zu (id \"%s\"): dropped, not a valid manifest\n",
                             i + 1, id.c_str());
                continue;
            }
            std::optional<std::string> entryChannel =
                kl::jsonMember(entry, "updatePolicy") != nullptr
                    ? kl::jsonString(*kl::jsonMember(entry, "updatePolicy"), "channel")
                    : std::nullopt;
            if (entryChannel != channel) {
                std::fprintf(stderr, "entry %zu (id \"%s\"): dropped, channel \"%s\"\n", i + 1,
                             id.c_str(), entryChannel.value_or("").c_str());
            }
        }
    } else {
        std::fprintf(stderr, "kitelane-catalog: the document holds no manifest list\n");
    }
    std::printf("dropped: %zu\n", entries - acceptedCount);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usageError("missing command");
    }
    std::string_view command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command != "validate") {
        return usageError("unknown command " + std::string(command));
    }
    std::string source;
    std::string channel = "stable";
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--channel") {
            if (i + 1 >= argc) {
                return usageError("--channel needs a value");
            }
            channel = argv[++i];
        } else if (source.empty()) {
            source = arg;
        } else {
            return usageError("unexpected argument " + std::string(arg));
        }
    }
    if (source.empty()) {
        return usageError("validate needs a FILE or URL");
    }
    return validate(source, channel);
}
