// Build step: turns the interface sources and the icon images into a C++ source that the
// executable links.
//
//   embed_assets --output FILE.cpp --index index.html
//                [--script a.js]... [--style a.css]...
//                [--file /url/path=source]... --window-icon icon.png --small-icon icon.png
//   embed_assets --make-ico FILE.ico image.png...
//
// The scripts and the style sheets are each joined in the order given into one file, named
// /assets/app-<hash>.js and /assets/app-<hash>.css after the first ten hex digits of the
// SHA-256 of their content; index.html must refer to "/assets/app.js" and
// "/assets/app.css" once each, and those references are rewritten to the hashed names.
// Every interface file is compressed with zlib.
//
// The pages' Content-Security-Policy is written here too, because it names the SHA-256 of
// each inline <style> block of index.html (the boot screen's): those blocks and the style
// attributes the renderer sets are the only inline styles a page may use. index.html may
// hold no inline script at all; the build stops if it does.
//
// --make-ico writes a Windows icon file whose images are the given PNG files, stored as
// PNG (sizes are read from each image's header).

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>
#include <zlib.h>

namespace {

[[noreturn]] void die(const std::string& message) {
    std::cerr << "embed_assets: " << message << "\n";
    std::exit(1);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        die("cannot read " + path);
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFileIfChanged(const std::string& path, const std::string& content) {
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::ostringstream existing;
            existing << in.rdbuf();
            if (existing.str() == content) {
                return;
            }
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        die("cannot write " + path);
    }
}

std::string contentHash(const std::string& content) {
    gchar* digest = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(content.data()), content.size());
    std::string hash(digest, 10);
    g_free(digest);
    return hash;
}

std::string compress(const std::string& content) {
    uLongf capacity = compressBound(static_cast<uLong>(content.size()));
    std::string out(capacity, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &capacity,
                  reinterpret_cast<const Bytef*>(content.data()),
                  static_cast<uLong>(content.size()), Z_BEST_COMPRESSION) != Z_OK) {
        die("compression failed");
    }
    out.resize(capacity);
    return out;
}

std::string contentTypeFor(const std::string& path) {
    auto endsWith = [&](const char* suffix) {
        std::string s(suffix);
        return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
    };
    if (endsWith(".html")) {
        return "text/html; charset=utf-8";
    }
    if (endsWith(".js")) {
        return "text/javascript; charset=utf-8";
    }
    if (endsWith(".css")) {
        return "text/css; charset=utf-8";
    }
    if (endsWith(".svg")) {
        return "image/svg+xml";
    }
    if (endsWith(".ico")) {
        return "image/x-icon";
    }
    if (endsWith(".png")) {
        return "image/png";
    }
    die("no content type known for " + path);
}

// The CSP source of an inline block: 'sha256-' and the Base64 of its SHA-256.
std::string inlineHashSource(const std::string& content) {
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(content.data()),
                      static_cast<gssize>(content.size()));
    guint8 digest[32];
    gsize length = sizeof digest;
    g_checksum_get_digest(checksum, digest, &length);
    g_checksum_free(checksum);
    gchar* base64 = g_base64_encode(digest, length);
    std::string source = "'sha256-" + std::string(base64) + "'";
    g_free(base64);
    return source;
}

// The policy of every interface page: nothing but the page's own files, no frames, no
// objects, no inline script, and inline style only where the page and the renderer need it.
std::string pagePolicy(const std::string& html) {
    std::string styleSources = "'self'";
    for (std::size_t at = html.find("<style"); at != std::string::npos;
         at = html.find("<style", at + 1)) {
        std::size_t open = html.find('>', at);
        std::size_t close = html.find("</style>", at);
        if (open == std::string::npos || close == std::string::npos || close < open) {
            die("index.html has a <style> block without its end");
        }
        styleSources += " " + inlineHashSource(html.substr(open + 1, close - open - 1));
    }
    for (std::size_t at = html.find("<script"); at != std::string::npos;
         at = html.find("<script", at + 1)) {
        std::size_t open = html.find('>', at);
        if (open == std::string::npos ||
            html.substr(at, open - at).find(" src=") == std::string::npos ||
            html.compare(open + 1, 9, "</script>") != 0) {
            die("index.html may hold no inline script (its policy allows none)");
        }
    }
    return "default-src 'self'; script-src 'self'; style-src " + styleSources +
           "; style-src-attr 'unsafe-inline'; object-src 'none'; frame-src 'none'; "
           "child-src 'none'; worker-src 'none'; frame-ancestors 'none'; base-uri 'none'; "
           "form-action 'none'";
}

void replaceOnce(std::string& text, const std::string& from, const std::string& to) {
    std::size_t at = text.find(from);
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
        die("index.html must refer to " + from + " exactly once");
    }
    text.replace(at, from.size(), to);
}

void appendByteArray(std::ostringstream& out, const std::string& name, const std::string& bytes) {
    out << "alignas(16) const unsigned char " << name << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 24 == 0) {
            out << "\n   ";
        }
        out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    }
    if (bytes.empty()) {
        out << " 0";
    }
    out << "\n};\n";
}

std::string cppString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out + "\"";
}

std::uint32_t bigEndian32(const std::string& bytes, std::size_t at) {
    return (std::uint32_t(static_cast<unsigned char>(bytes[at])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           std::uint32_t(static_cast<unsigned char>(bytes[at + 3]));
}

void putLittle(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

int makeIco(const std::string& output, const std::vector<std::string>& pngPaths) {
    static const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);
    std::vector<std::string> images;
    for (const std::string& path : pngPaths) {
        std::string png = readFile(path);
        if (png.size() < 24 || png.compare(0, 8, kPngSignature) != 0 ||
            png.compare(12, 4, "IHDR") != 0) {
            die(path + " is not a PNG image");
        }
        images.push_back(std::move(png));
    }
    std::string ico;
    putLittle(ico, 0, 2);  // reserved
    putLittle(ico, 1, 2);  // type: icon
    putLittle(ico, static_cast<std::uint32_t>(images.size()), 2);
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
    for (const std::string& png : images) {
        std::uint32_t width = bigEndian32(png, 16);
        std::uint32_t height = bigEndian32(png, 20);
        if (width > 256 || height > 256) {
            die("icon images are at most 256 pixels wide and high");
        }
        putLittle(ico, width == 256 ? 0 : width, 1);  // 0 stands for 256
        putLittle(ico, height == 256 ? 0 : height, 1);
        putLittle(ico, 0, 1);   // no palette
        putLittle(ico, 0, 1);   // reserved
        putLittle(ico, 1, 2);   // colour planes
        putLittle(ico, 32, 2);  // bits per pixel
        putLittle(ico, static_cast<std::uint32_t>(png.size()), 4);
        putLittle(ico, offset, 4);
        offset += static_cast<std::uint32_t>(png.size());
    }
    for (const std::string& png : images) {
        ico += png;
    }
    writeFileIfChanged(output, ico);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--make-ico") {
        if (args.size() < 3) {
            die("--make-ico needs an output file and at least one PNG image");
        }
        return makeIco(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    }

    std::string output, index, windowIcon, smallIcon;
    std::vector<std::string> scripts, styles;
    std::vector<std::pair<std::string, std::string>> files;
    for (std::size_t i = 0; i < args.size(); ++i) {
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) {
                die(args[i] + " needs a value");
            }
            return args[++i];
        };
        const std::string option = args[i];
        if (option == "--output") {
            output = value();
        } else if (option == "--index") {
            index = value();
        } else if (option == "--script") {
            scripts.push_back(value());
        } else if (option == "--style") {
            styles.push_back(value());
        } else if (option == "--window-icon") {
            windowIcon = value();
        } else if (option == "--small-icon") {
            smallIcon = value();
        } else if (option == "--file") {
            const std::string& mapping = value();
            std::size_t eq = mapping.find('=');
            if (eq == std::string::npos || mapping.empty() || mapping[0] != '/') {
                die("--file takes /url/path=source");
            }
            files.emplace_back(mapping.substr(0, eq), mapping.substr(eq + 1));
        } else {
            die("unknown option " + option);
        }
    }
    if (output.empty() || index.empty() || windowIcon.empty() || smallIcon.empty()) {
        die("--output, --index, --window-icon and --small-icon are required");
    }

    auto join = [](const std::vector<std::string>& paths) {
        std::string joined;
        for (const std::string& path : paths) {
            std::string content = readFile(path);
            joined += content;
            if (!content.empty() && content.back() != '\n') {
                joined.push_back('\n');
            }
        }
        return joined;
    };
    std::string script = join(scripts);
    std::string style = join(styles);
    std::string scriptPath = "/assets/app-" + contentHash(script) + ".js";
    std::string stylePath = "/assets/app-" + contentHash(style) + ".css";
    std::string html = readFile(index);
    replaceOnce(html, "/assets/app.js", scriptPath);
    replaceOnce(html, "/assets/app.css", stylePath);

    std::vector<std::pair<std::string, std::string>> served = {
        {"/index.html", html}, {scriptPath, script}, {stylePath, style}};
    for (const auto& [path, source] : files) {
        served.emplace_back(path, readFile(source));
    }

    std::ostringstream out;
    out << "// Generated by host/build_tools/embed_assets.cpp. Do not edit.\n"
        << "#include \"host/embedded_assets.h\"\n\n"
        << "namespace kl::host {\n\nnamespace {\n\n";
    for (std::size_t i = 0; i < served.size(); ++i) {
        appendByteArray(out, "kFile" + std::to_string(i), compress(served[i].second));
    }
    appendByteArray(out, "kWindowIcon", readFile(windowIcon));
    appendByteArray(out, "kSmallIcon", readFile(smallIcon));
    out << "\nconst EmbeddedFile kFiles[] = {\n";
    for (std::size_t i = 0; i < served.size(); ++i) {
        out << "    {" << cppString(served[i].first) << ", "
            << cppString(contentTypeFor(served[i].first)) << ", kFile" << i << ", "
            << served[i].second.size() << "},\n";
    }
    out << "};\n\n}  // namespace\n\n"
        << "std::span<const EmbeddedFile> embeddedInterfaceFiles() { return kFiles; }\n"
        << "std::span<const unsigned char> embeddedWindowIconPng() { return kWindowIcon; }\n"
        << "std::span<const unsigned char> embeddedSmallIconPng() { return kSmallIcon; }\n"
        << "std::string_view embeddedPagePolicy() { return " << cppString(pagePolicy(html))
        << "; }\n\n"
        << "}  // namespace kl::host\n";
    writeFileIfChanged(output, out.str());
    return 0;
}
