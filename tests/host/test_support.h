#pragma once

// Helpers shared by the host tests: a private temporary folder and the environment that
// points the hub's folders into it.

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

// An environment whose XDG_DATA_HOME is `dataHome`, plus `extra`.
Environment environmentWithDataHome(const std::filesystem::path& dataHome,
                                    std::map<std::string, std::string> extra = {});

std::string readBytes(const std::filesystem::path& file);
void writeBytes(const std::filesystem::path& file, const std::string& bytes);

}  // namespace kl::host::testing
