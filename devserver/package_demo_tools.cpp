// kl_demo_packager: builds the demo catalogue's packages from the demo tool programs at build
// time: one archive per tool holding its program under the entry command's name and a note,
// its SHA-256 digest and its signature with a demo key, and an index (packages.json) from
// which kitelane-devserver fills in the catalogue's package entries.
//
//   kl_demo_packager --out DIR --ed25519-key PEM --rsa-pss-key PEM
//                    --tool ID:VERSION:FORMAT:ALGORITHM:SIGNATURE_FORM:ENTRY:PROGRAM …
//
// FORMAT is zip or tar.gz; ALGORITHM ed25519 or rsa-pss-sha256; SIGNATURE_FORM hex or base64
// (written with the "base64:" prefix). Archives are written with fixed times, so the same
// programs give the same packages.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "base/encoding.h"
#include "base/json.h"
#include "platform/crypto.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kNote =
    "Kitelane Hub demo package.\n"
    "The program in this package is a demo stand-in built with the hub: it opens a small window\n"
    "that shows its name, its version and the arguments it was started with.\n";

// One --tool value, cut at its colons. The fields stand in the order of the seven parts, because
// run() fills them by position; reordering them here would silently mix up the values.
struct ToolSpec {
    std::string id;
    std::string version;
    std::string format;
    std::string algorithm;
    std::string signatureForm;
    std::string entry;
    std::string program;
};

// Empty parts between separators are kept, but a trailing separator adds none: "a::b" gives three
// parts and "a:b:" gives two. A --tool value that ends in an empty PROGRAM thus has six parts and
// is refused, as is a program path containing a colon, which gives eight.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) {
        parts.push_back(part);
    }
    return parts;
}

// Reads in binary mode, because it serves for programs and finished archives as well as for PEM
// keys. An empty file gives an empty string, not an error.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// The size belongs to the header, which is written ahead of the data, so the whole content has to
// be in memory first.
void addEntry(archive* out, const std::string& name, const std::string& data, int perm) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, static_cast<mode_t>(perm));
    archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
    archive_entry_set_mtime(entry, 1780272000, 0);  // 2026-06-01
    // A header warning counts as failure too, and so does a short write, since archive_write_data
    // returns the number of bytes it took.
    if (archive_write_header(out, entry) != ARCHIVE_OK ||
        archive_write_data(out, data.data(), data.size()) != static_cast<la_ssize_t>(data.size())) {
        std::string error = archive_error_string(out) ? archive_error_string(out) : "?";
        archive_entry_free(entry);
        throw std::runtime_error("cannot write " + name + ": " + error);
    }
    archive_entry_free(entry);
}

// The format and filter have to be set before the file is opened. The caller makes the parent
// folder.
void writeArchive(const fs::path& path, const ToolSpec& tool) {
    archive* out = archive_write_new();
    if (tool.format == "zip") {
        archive_write_set_format_zip(out);
    } else if (tool.format == "tar.gz") {
        archive_write_set_format_pax_restricted(out);
        archive_write_add_filter_gzip(out);
        // A gzip header carries a time of its own, apart from the entries' times. A null value
        // switches it off; otherwise each build would give different bytes, and with them a
        // different digest and signature.
        archive_write_set_filter_option(out, "gzip", "timestamp", nullptr);
    } else {
        throw std::runtime_error("unknown package format " + tool.format);
    }
    if (archive_write_open_filename(out, path.c_str()) != ARCHIVE_OK) {
        throw std::runtime_error("cannot create " + path.string());
    }
    // The executable bit is set here, whatever the mode of the source program, so that the
    // unpacked command can be started.
    addEntry(out, tool.entry, readFile(tool.program), 0755);
    addEntry(out, "README.txt", kNote, 0644);
    // Closing writes the end of the archive, such as the zip directory, so a full disk may show up
    // only here.
    if (archive_write_close(out) != ARCHIVE_OK) {
        throw std::runtime_error("cannot finish " + path.string());
    }
    archive_write_free(out);
}

int run(int argc, char** argv) {
    fs::path out;
    std::string ed25519Key;
    std::string rsaKey;
    std::vector<ToolSpec> tools;
    // Every option takes one value, so the arguments are read in pairs. Packages are built only
    // after the loop, which lets the keys come after the tools that need them.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        std::string value = argv[i + 1];
        if (option == "--out") {
            out = value;
        } else if (option == "--ed25519-key") {
            ed25519Key = readFile(value);
        } else if (option == "--rsa-pss-key") {
            rsaKey = readFile(value);
        } else if (option == "--tool") {
            std::vector<std::string> parts = split(value, ':');
            if (parts.size() != 7) {
                throw std::runtime_error(
                    "--tool needs ID:VERSION:FORMAT:ALGORITHM:FORM:ENTRY:PROGRAM");
            }
            tools.push_back({parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6]});
        } else {
            throw std::runtime_error("unknown option " + option);
        }
    }
    if (out.empty() || tools.empty()) {
        throw std::runtime_error(
            "usage: kl_demo_packager --out DIR --ed25519-key PEM "
            "--rsa-pss-key PEM --tool … ");
    }

    kl::Json index = kl::Json::array();
    for (const ToolSpec& tool : tools) {
        // Tool "demo", version "1.2.0", format "zip" gives demo/1.2.0/demo-1.2.0.zip. The index
        // records this path without the output folder, so the folder can be moved as a whole.
        fs::path relative =
            fs::path(tool.id) / tool.version / (tool.id + "-" + tool.version + "." + tool.format);
        fs::create_directories((out / relative).parent_path());
        writeArchive(out / relative, tool);

        // One flag picks both the scheme and the key, so the two stay matched. The signature
        // covers the archive as it lies on disk, which is why writeArchive must have closed it
        // before this.
        bool rsa = tool.algorithm == "rsa-pss-sha256";
        auto signature = kl::crypto::signFile(
            rsa ? kl::crypto::SignatureScheme::RsaPssSha256 : kl::crypto::SignatureScheme::Ed25519,
            rsa ? rsaKey : ed25519Key, out / relative);
        if (!signature) {
            throw std::runtime_error("cannot sign " + relative.string() + ": " + signature.error());
        }
        // A 64-byte Ed25519 signature becomes 128 hex digits; the base64 form is told apart by its
        // prefix.
        std::string text = tool.signatureForm == "base64" ? "base64:" + kl::base64Encode(*signature)
                                                          : kl::hexEncode(*signature);
        index.push_back(kl::Json{{"toolId", tool.id},
                                 {"version", tool.version},
                                 {"file", relative.generic_string()},
                                 {"sizeBytes", fs::file_size(out / relative)},
                                 {"sha256", kl::crypto::sha256Hex(readFile(out / relative))},
                                 {"signature", text},
                                 {"signatureAlgorithm", tool.algorithm},
                                 {"entryCommand", tool.entry}});
    }
    // Written last: a tool that fails throws before this point, and an index from an earlier run
    // stays as it was.
    std::ofstream(out / "packages.json") << kl::Json{{"packages", index}}.dump(2) << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The helpers report failure by throwing; here that becomes one message and exit code 1, which
    // lets a build step notice it.
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kl_demo_packager: %s\n", error.what());
        return 1;
    }
}
