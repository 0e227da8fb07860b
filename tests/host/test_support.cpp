/*
 * Creates and clears the temporary folders that host tests work in, and wraps the platform calls
 * they need for variables, program placement and error texts. TempFolder owns its folder from
 * constructor to destructor, so a path taken from it is good only while the object lives. Creating
 * a folder or placing a program throws on failure, whereas the destructor's cleanup drops its
 * errors.
 */
#include "test_support.h"

#include <atomic>
#include <random>
#include <stdexcept>

#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>

#include "platform/text_win32.h"
#endif

#include "tests/support/file_bytes.h"

namespace kl::host::testing {

TempFolder::TempFolder() {
#ifdef _WIN32
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    // CreateDirectoryW fails when the name exists, so a clash just costs one attempt and the next
    // one draws a new name. The counter is atomic and shared by the whole process, which keeps
    // folders made on several threads apart.
    for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
        std::filesystem::path candidate =
            std::filesystem::temp_directory_path() /
            ("kitelane-host-" + std::to_string(::GetCurrentProcessId()) + "-" +
             std::to_string(counter++) + "-" + std::to_string(random()));
        if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
            m_path = candidate;
        }
    }
    if (m_path.empty()) {
        throw std::runtime_error("cannot create a temporary folder");
    }
#else
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kitelane-host-XXXXXX").string();
    // mkdtemp creates the folder and writes the chosen name over the X's in place, so the string
    // must be writable and is the real path only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    m_path = pattern;
#endif
}

TempFolder::~TempFolder() {
    // A destructor that throws would end the process, so the calls below take an error code.
    std::error_code ignored;
    // What a test made read-only must become writable again to be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
#ifdef _WIN32
        ::SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
#else
        // The iterator enters a directory only on the next increment, so rights added here come in
        // time. Links are left out because permissions() follows them and would change a target
        // outside the folder.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
#endif
    }
    // The iteration yields only what is inside the folder, not the folder itself.
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(m_path, ignored);
}

Environment environmentWithDataHome(const std::filesystem::path& dataHome,
                                    std::map<std::string, std::string> extra) {
#ifdef _WIN32
    // Replaces an APPDATA that the caller put into `extra`.
    extra["APPDATA"] = pathText(dataHome);
#else
    extra["XDG_DATA_HOME"] = dataHome.string();
#endif
    return fixedEnvironment(std::move(extra));
}

std::string readBytes(const std::filesystem::path& file) {
    return kl::testing::fileBytes(file);
}

void writeBytes(const std::filesystem::path& file, const std::string& bytes) {
    kl::testing::writeFileBytes(file, bytes);
}

void setProcessVariable(const std::string& name, const std::string& value) {
#ifdef _WIN32
    ::SetEnvironmentVariableW(win32::widen(name).c_str(), win32::widen(value).c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

void placeProgram(const std::filesystem::path& program, const std::filesystem::path& target) {
    // An existing target makes the copy or the link throw. A relative `program` would make a POSIX
    // link resolve from the target's folder, so pass an absolute path.
    std::filesystem::create_directories(target.parent_path());
#ifdef _WIN32
    std::filesystem::copy_file(program, target);
#else
    std::filesystem::create_symlink(program, target);
#endif
}

#ifdef _WIN32
bool runningUnderWine() {
    // Wine's ntdll exports this extra function. The handle is borrowed, so there is nothing to
    // free.
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#endif

std::string systemErrorText(int code) {
#ifdef _WIN32
    std::string text = win32::systemMessage(static_cast<DWORD>(code));
#else
    std::string text = strerror(code);
#endif
    // For example, code 2 on Linux gives "No such file or directory (os error 2)".
    return text + " (os error " + std::to_string(code) + ")";
}

}  // namespace kl::host::testing
