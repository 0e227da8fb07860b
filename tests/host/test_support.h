#pragma once

// Helpers shared by the host tests: a private temporary folder, the environment that points
// the hub's folders into it, and the few things that each platform does its own way.

#include <filesystem>
#include <map>
#include <string>

#include "host/environment.h"

namespace kl::host::testing {

// A fresh folder under the system's temporary folder, removed with everything in it when
// the object goes.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// An environment whose roaming application data folder is `dataHome` (XDG_DATA_HOME, or
// APPDATA on Windows), plus `extra`.
Environment environmentWithDataHome(const std::filesystem::path& dataHome,
                                    std::map<std::string, std::string> extra = {});

std::string readBytes(const std::filesystem::path& file);
void writeBytes(const std::filesystem::path& file, const std::string& bytes);

// Sets a variable of this process's environment, which the tools it starts inherit.
void setProcessVariable(const std::string& name, const std::string& value);

// Puts the program `program` at `target` (a link on POSIX, a copy on Windows, where links
// need privileges).
void placeProgram(const std::filesystem::path& program, const std::filesystem::path& target);

#ifdef _WIN32
// Whether these tests run under Wine rather than Windows: a few answers of Wine differ.
bool runningUnderWine();
#endif

// What the host should answer for the system error `code`, from the system's own
// description: strerror on POSIX, FormatMessage on Windows, then " (os error N)".
std::string systemErrorText(int code);

}  // namespace kl::host::testing
