// The process environment and the hub's folders on Windows: variables through the UTF-16
// API, the roaming application data folder from the shell's known folders.

#include <windows.h>
// shlobj.h and knownfolders.h after windows.h.
#include <knownfolders.h>
#include <shlobj.h>

#include "host/environment.h"
#include "platform/text_win32.h"

namespace kl::host {

namespace {

std::optional<std::string> processVariable(const std::string& name) {
    const std::wstring wideName = win32::widen(name);
    std::wstring value(64, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        DWORD length = ::GetEnvironmentVariableW(wideName.c_str(), value.data(),
                                                 static_cast<DWORD>(value.size()));
        if (length == 0) {
            // An empty value is still a value; only a missing variable sets this error.
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return std::string();
        }
        if (length < value.size()) {
            value.resize(length);
            return win32::narrow(value);
        }
        value.resize(length);  // the size needed, with its terminating NUL
    }
}

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

// A drive with its root (C:\…) or a share (\\server\share…, \\?\…); not C:x, which is
// relative to the drive's current folder, nor \x, which is relative to the current drive.
bool isAbsoluteWindowsPath(std::string_view text) {
    bool drive = text.size() >= 3 &&
                 ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) &&
                 text[1] == ':' && isSeparator(text[2]);
    bool share =
        text.size() >= 3 && isSeparator(text[0]) && isSeparator(text[1]) && !isSeparator(text[2]);
    return drive || share;
}

std::optional<std::filesystem::path> knownRoamingFolder() {
    wchar_t* folder = nullptr;
    HRESULT result =
        ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder);
    std::optional<std::filesystem::path> answer;
    if (SUCCEEDED(result) && folder != nullptr && folder[0] != L'\0') {
        answer = std::filesystem::path(folder);
    }
    // Freed whether or not the call succeeded.
    ::CoTaskMemFree(folder);
    return answer;
}

}  // namespace

Environment processEnvironment() {
    return Environment(processVariable, knownRoamingFolder);
}

Environment fixedEnvironment(std::map<std::string, std::string> variables) {
    auto lookup =
        [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
        auto it = variables.find(name);
        if (it == variables.end()) {
            return std::nullopt;
        }
        return it->second;
    };
    return Environment(lookup, [lookup]() -> std::optional<std::filesystem::path> {
        auto value = lookup("APPDATA");
        if (!value) {
            return std::nullopt;
        }
        if (!isAbsoluteWindowsPath(*value)) {
            return std::nullopt;
        }
        return pathFromText(*value);
    });
}

std::string pathText(const std::filesystem::path& path) {
    return win32::narrow(path.native());
}

std::filesystem::path pathFromText(std::string_view text) {
    return std::filesystem::path(win32::widen(text));
}

}  // namespace kl::host
