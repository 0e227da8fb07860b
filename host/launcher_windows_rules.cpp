#include "host/launcher_windows_rules.h"

#include "base/unicode_text.h"

namespace kl::host {

std::string quoteWindowsArgument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(arg);
    }
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Backslashes before a quote escape each other; one more escapes the quote.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        out.push_back(c);
        backslashes = 0;
    }
    // Backslashes before the closing quote must not escape it.
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
    std::string line = joinText({"\"", program, "\""});
    for (const std::string& arg : args) {
        line.push_back(' ');
        line += quoteWindowsArgument(arg);
    }
    return line;
}

namespace {

char asciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Whether `name` opens a device: its part before the first dot, without trailing spaces, is
// a reserved name.
bool isReservedDeviceName(std::string_view name) {
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') {
        stem.remove_suffix(1);
    }
    std::string upper;
    for (char c : stem) {
        upper.push_back(asciiUpper(c));
    }
    for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (upper == device) {
            return true;
        }
    }
    if (upper.size() < 4 || (upper.substr(0, 3) != "COM" && upper.substr(0, 3) != "LPT")) {
        return false;
    }
    std::string_view digit = std::string_view(upper).substr(3);
    return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "¹" ||
           digit == "²" || digit == "³";
}

}  // namespace

bool isPlainWindowsRelativePath(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        std::string_view name = path.substr(start, end - start);
        for (char c : name) {
            if (static_cast<unsigned char>(c) < 0x20 ||
                std::string_view(":<>\"|?*").find(c) != std::string_view::npos) {
                return false;
            }
        }
        if (name != "." && !name.empty() && (name.back() == '.' || name.back() == ' ')) {
            return false;
        }
        if (isReservedDeviceName(name)) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

bool isWindowsBatchFile(std::string_view path) {
    while (!path.empty() && (path.back() == '.' || path.back() == ' ')) {
        path.remove_suffix(1);
    }
    std::size_t nameStart = path.find_last_of("/\\");
    std::string_view name = nameStart == std::string_view::npos ? path : path.substr(nameStart + 1);
    std::size_t dot = name.find_last_of('.');
    if (dot == std::string_view::npos) {
        return false;
    }
    std::string extension;
    for (char c : name.substr(dot + 1)) {
        extension.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return extension == "bat" || extension == "cmd";
}

namespace {

// Characters the interpreter acts on even between double quotes: a quote ends the quoted
// part, % expands variables, a line break ends the command, NUL ends the text.
bool hasUnsafeBatchCharacter(std::string_view text) {
    return text.find_first_of(std::string_view("\"%\r\n\0", 5)) != std::string_view::npos;
}

// Characters that split arguments or act as operators outside double quotes.
bool needsBatchQuotes(std::string_view arg) {
    return arg.empty() || arg.find_first_of(" \t\v\f&|<>^(),;=") != std::string_view::npos;
}

}  // namespace

Result<std::string, std::string> windowsBatchCommandLine(std::string_view interpreter,
                                                         std::string_view script,
                                                         const std::vector<std::string>& args) {
    if (hasUnsafeBatchCharacter(script)) {
        return fail(std::string(kBatchArgumentsInvalid));
    }
    std::string inner = joinText({"\"", script, "\""});
    for (const std::string& arg : args) {
        if (hasUnsafeBatchCharacter(arg)) {
            return fail(std::string(kBatchArgumentsInvalid));
        }
        inner.push_back(' ');
        inner += needsBatchQuotes(arg) ? joinText({"\"", arg, "\""}) : arg;
    }
    // /d skips AutoRun commands, /v:OFF keeps ! literal, /s /c strips exactly the outer
    // pair of quotes around the command.
    return joinText({"\"", interpreter, "\" /d /e:ON /v:OFF /s /c \"", inner, "\""});
}

}  // namespace kl::host
