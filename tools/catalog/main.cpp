// kitelane-catalog: a publisher's tools for the catalogue and its packages.
//
//   kitelane-catalog validate FILE|URL [--channel C]
//   kitelane-catalog keygen --private-key FILE --public-key FILE [--algorithm A]
//   kitelane-catalog sign FILE --key KEYFILE [--algorithm A]
//   kitelane-catalog verify FILE --signature TEXT --public-key PEMFILE [--algorithm A]
//   kitelane-catalog sign-catalogue FILE --key KEYFILE [--output SIGFILE]
//   kitelane-catalog verify-catalogue FILE|URL --public-key PEMFILE [--signature TEXT]
//
// A is ed25519 (the default) or rsa-pss-sha256. Signing and verifying use the hub's own code,
// so what `verify` accepts is exactly what the hub accepts.
//
// validate:
// Reads the list from a file, or fetches it from an http(s) address exactly as given, and
// runs the hub's own parser and validation on it. Prints on stdout the id of every manifest
// the hub would accept for the channel (default "stable"), one per line, then
// "dropped: N" with the number of entries it would leave out; stderr names each dropped
// entry and why. Exit status: 0 when the document parsed as JSON, 1 when it could not be
// read or parsed (or the server answered an error status), 2 for a usage error.
//
// keygen: writes a new private key (PKCS #8 PEM, readable by the owner only; an existing file
// is never overwritten) and its public key (SubjectPublicKeyInfo PEM, the form the hub's
// trusted-key setting takes), then prints the key's SHA-256 fingerprint as the hub shows it
// beside an installed tool: "fingerprint: " and 64 hexadecimal digits, then "short: " and the
// first 16 in groups of four. Exit 0, or 1 when a file cannot be written.
//
// sign: prints the signature of the file's bytes as hexadecimal, one line, for the package
// entry's `signature`. Exit 0, or 1 when the file or key cannot be read.
//
// verify: TEXT in any form the hub accepts (hexadecimal, Base64, "base64:" + Base64). Prints
// "valid" or "invalid"; exit 0 only when valid, 1 when invalid, 3 when the signature text or
// the key cannot be decoded or the file cannot be read.
//
// sign-catalogue: signs the manifest list FILE exactly as it will be published, with the
// algorithm of the key (an Ed25519 key: Ed25519; an RSA key: RSASSA-PSS with SHA-256), and
// writes the signature as hexadecimal on one line to FILE.sig (or SIGFILE; "-" prints it),
// the file to publish at the list's address with ".sig" appended. Any later change to FILE,
// even of white space, needs a new signature. Exit 0, or 1 when a file cannot be read or
// written.
//
// verify-catalogue: checks the signature of a manifest list as a sync of the hub does, over
// the exact bytes: of FILE with the signature of FILE.sig (or TEXT), or of the list at URL
// with the signature fetched from URL with ".sig" appended to its path. Prints "valid" or
// "invalid"; exit 0 only when valid, 1 when invalid, 3 when the list, the signature or the
// key cannot be read.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "base/encoding.h"
#include "base/json.h"
#include "core/catalogue_sync.h"
#include "core/catalogue_trust.h"
#include "core/install_pipeline.h"
#include "core/install_receipt.h"
#include "core/manifest.h"
#include "core/url.h"
#include "platform/crypto.h"
#include "platform/http_curl.h"
#include "platform/manual_loop.h"

namespace {

constexpr const char* kUsage =
    "usage: kitelane-catalog validate FILE|URL [--channel C]\n"
    "  Prints the id of every manifest the hub accepts for channel C (default stable),\n"
    "  one per line, then \"dropped: N\". Exit 0 when the document is JSON.\n"
    "       kitelane-catalog keygen --private-key FILE --public-key FILE [--algorithm A]\n"
    "  Writes a new signing key pair (PEM).\n"
    "       kitelane-catalog sign FILE --key KEYFILE [--algorithm A]\n"
    "  Prints the signature of FILE as hexadecimal.\n"
    "       kitelane-catalog verify FILE --signature TEXT --public-key PEMFILE [--algorithm A]\n"
    "  Checks a signature as the hub does; exit 0 only when it is valid.\n"
    "       kitelane-catalog sign-catalogue FILE --key KEYFILE [--output SIGFILE]\n"
    "  Writes the signature of the manifest list FILE to FILE.sig (SIGFILE; - prints it).\n"
    "       kitelane-catalog verify-catalogue FILE|URL --public-key PEMFILE [--signature TEXT]\n"
    "  Checks a manifest list against FILE.sig or URL.sig as the hub does.\n"
    "  A is ed25519 (default) or rsa-pss-sha256.\n";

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

kl::Result<std::string, std::string> fetch(const std::string& address,
                                           std::uint64_t maxBytes = kl::kMaxCatalogueBytes) {
    kl::ManualLoop loop;
    kl::CurlHttpClient client(loop);
    kl::HttpRequest request;
    request.url = address;
    request.headers = {{"Accept", "application/json"}};
    request.maxBodyBytes = maxBytes;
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

// Options of the form --name VALUE after the command; positional arguments in order.
struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
};

kl::Result<Arguments, std::string> parseArguments(int argc, char** argv,
                                                  std::initializer_list<std::string_view> known) {
    Arguments parsed;
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (!arg.starts_with("--")) {
            parsed.positional.emplace_back(arg);
            continue;
        }
        if (std::find(known.begin(), known.end(), arg) == known.end()) {
            return kl::fail("unknown option " + std::string(arg));
        }
        if (i + 1 >= argc) {
            return kl::fail(std::string(arg) + " needs a value");
        }
        parsed.options[std::string(arg)] = argv[++i];
    }
    return parsed;
}

kl::Result<kl::SignatureAlgorithm, std::string> algorithmOf(const Arguments& args) {
    auto it = args.options.find("--algorithm");
    if (it == args.options.end()) {
        return kl::SignatureAlgorithm::Ed25519;
    }
    std::optional<kl::SignatureAlgorithm> algorithm =
        kl::enumFromText<kl::SignatureAlgorithm>(it->second);
    if (!algorithm) {
        return kl::fail("--algorithm must be ed25519 or rsa-pss-sha256, not " + it->second);
    }
    return *algorithm;
}

kl::crypto::SignatureScheme schemeOf(kl::SignatureAlgorithm algorithm) {
    return algorithm == kl::SignatureAlgorithm::RsaPssSha256
               ? kl::crypto::SignatureScheme::RsaPssSha256
               : kl::crypto::SignatureScheme::Ed25519;
}

// Writes a new file (never replacing one) with the given permissions.
kl::Status<std::string> writeNewFile(const std::string& path, std::string_view text, int mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        return kl::fail("cannot create " + path + ": " + std::strerror(errno));
    }
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            ::close(fd);
            return kl::fail("cannot write " + path + ": " + std::strerror(errno));
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(fd) != 0) {
        return kl::fail("cannot write " + path + ": " + std::strerror(errno));
    }
    return kl::Ok{};
}

int failWith(const std::string& message, int status = 1) {
    std::fprintf(stderr, "kitelane-catalog: %s\n", message.c_str());
    return status;
}

int keygen(const Arguments& args) {
    auto algorithm = algorithmOf(args);
    if (!algorithm) {
        return usageError(algorithm.error());
    }
    if (!args.positional.empty() || !args.options.contains("--private-key") ||
        !args.options.contains("--public-key")) {
        return usageError("keygen needs --private-key FILE and --public-key FILE");
    }
    auto privateKey = kl::crypto::generatePrivateKeyPem(schemeOf(*algorithm));
    if (!privateKey) {
        return failWith(privateKey.error());
    }
    auto publicKey = kl::crypto::publicKeyPemOf(*privateKey);
    if (!publicKey) {
        return failWith(publicKey.error());
    }
    if (auto written = writeNewFile(args.options.at("--private-key"), *privateKey, 0600);
        !written) {
        return failWith(written.error());
    }
    if (auto written = writeNewFile(args.options.at("--public-key"), *publicKey, 0644); !written) {
        return failWith(written.error());
    }
    auto fingerprint = kl::publicKeyFingerprint(*publicKey);
    if (!fingerprint) {
        return failWith(fingerprint.error());
    }
    std::printf("fingerprint: %s\nshort: %s\n", fingerprint->c_str(),
                kl::shortFingerprint(*fingerprint).c_str());
    return 0;
}

int sign(const Arguments& args) {
    auto algorithm = algorithmOf(args);
    if (!algorithm) {
        return usageError(algorithm.error());
    }
    if (args.positional.size() != 1 || !args.options.contains("--key")) {
        return usageError("sign needs FILE and --key KEYFILE");
    }
    kl::Result<std::string, std::string> key = readFile(args.options.at("--key"));
    if (!key) {
        return failWith(key.error());
    }
    auto signature = kl::crypto::signFile(schemeOf(*algorithm), *key, args.positional.front());
    if (!signature) {
        return failWith(signature.error());
    }
    std::printf("%s\n", kl::hexEncode(*signature).c_str());
    return 0;
}

int verify(const Arguments& args) {
    auto algorithm = algorithmOf(args);
    if (!algorithm) {
        return usageError(algorithm.error());
    }
    if (args.positional.size() != 1 || !args.options.contains("--signature") ||
        !args.options.contains("--public-key")) {
        return usageError("verify needs FILE, --signature TEXT and --public-key PEMFILE");
    }
    kl::Result<std::string, std::string> key = readFile(args.options.at("--public-key"));
    if (!key) {
        return failWith(key.error(), 3);
    }
    kl::Result<bool, std::string> valid = kl::verifySignature(
        kl::SignatureVerification{*algorithm, std::filesystem::path(args.positional.front()), *key,
                                  args.options.at("--signature")});
    if (!valid) {
        return failWith(valid.error(), 3);
    }
    std::printf("%s\n", *valid ? "valid" : "invalid");
    return *valid ? 0 : 1;
}

// Replaces the file at `path` with `text` (a signature is made again at each publication).
kl::Status<std::string> writeFile(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
        return kl::fail("cannot write " + path);
    }
    return kl::Ok{};
}

int signCatalogue(const Arguments& args) {
    if (args.positional.size() != 1 || !args.options.contains("--key")) {
        return usageError("sign-catalogue needs FILE and --key KEYFILE");
    }
    const std::string& file = args.positional.front();
    kl::Result<std::string, std::string> key = readFile(args.options.at("--key"));
    if (!key) {
        return failWith(key.error());
    }
    kl::Result<std::string, std::string> list = readFile(file);
    if (!list) {
        return failWith(list.error());
    }
    auto scheme = kl::crypto::schemeOfPrivateKey(*key);
    if (!scheme) {
        return failWith(scheme.error());
    }
    auto signature = kl::crypto::sign(*scheme, *key, *list);
    if (!signature) {
        return failWith(signature.error());
    }
    std::string text = kl::hexEncode(*signature) + "\n";
    auto output = args.options.find("--output");
    std::string target = output != args.options.end() ? output->second : file + ".sig";
    if (target == "-") {
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    if (auto written = writeFile(target, text); !written) {
        return failWith(written.error());
    }
    std::printf("%s\n", target.c_str());
    return 0;
}

int verifyCatalogue(const Arguments& args) {
    if (args.positional.size() != 1 || !args.options.contains("--public-key")) {
        return usageError("verify-catalogue needs FILE or URL and --public-key PEMFILE");
    }
    const std::string& source = args.positional.front();
    kl::Result<std::string, std::string> key = readFile(args.options.at("--public-key"));
    if (!key) {
        return failWith(key.error(), 3);
    }
    const bool remote = isHttpAddress(source);
    kl::Result<std::string, std::string> list = remote ? fetch(source) : readFile(source);
    if (!list) {
        return failWith(list.error(), 3);
    }
    kl::Result<std::string, std::string> signature = std::string();
    if (auto given = args.options.find("--signature"); given != args.options.end()) {
        signature = given->second;
    } else if (remote) {
        signature = fetch(kl::catalogueSignatureUrl(source), kl::kMaxCatalogueSignatureBytes);
    } else {
        signature = readFile(source + ".sig");
    }
    if (!signature) {
        return failWith("no signature: " + signature.error(), 3);
    }
    kl::Result<bool, std::string> valid = kl::verifyCatalogueSignature(*list, *signature, *key);
    if (!valid) {
        return failWith(valid.error(), 3);
    }
    std::printf("%s\n", *valid ? "valid" : "invalid");
    return *valid ? 0 : 1;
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
    if (command == "keygen" || command == "sign" || command == "verify") {
        auto args = parseArguments(
            argc, argv, {"--algorithm", "--private-key", "--public-key", "--key", "--signature"});
        if (!args) {
            return usageError(args.error());
        }
        return command == "keygen" ? keygen(*args)
               : command == "sign" ? sign(*args)
                                   : verify(*args);
    }
    if (command == "sign-catalogue" || command == "verify-catalogue") {
        auto args =
            parseArguments(argc, argv, {"--key", "--output", "--public-key", "--signature"});
        if (!args) {
            return usageError(args.error());
        }
        return command == "sign-catalogue" ? signCatalogue(*args) : verifyCatalogue(*args);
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
