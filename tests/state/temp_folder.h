/*
 * Ties a uniquely named directory to an object's lifetime, so a test's files vanish when it goes
 * out of scope.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace kl::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kl-state-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs a writable buffer.
        char* made = ::mkdtemp(pattern.data());
        if (made == nullptr) {
            std::abort();
        }
        m_path = made;
    }
    ~TempFolder() {
        std::error_code ignored;
        // Restores the owner's rights first, since a test may have removed them and deletion would
        // then fail.
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(m_path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

}  // namespace kl::testing
