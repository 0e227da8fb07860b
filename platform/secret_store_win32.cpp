#include "platform/secret_store_win32.h"

#include <atomic>
#include <string>
#include <utility>

#include <windows.h>
// wincrypt.h after windows.h.
#include <dpapi.h>
#include <wincrypt.h>

#include "platform/text_win32.h"

namespace kl {

namespace {

namespace fs = std::filesystem;

// Mixed into every encryption: the blob opens only for a caller that names it too.
constexpr char kEntropy[] = "com.kitelane.hub/remembered-password";
constexpr wchar_t kDescription[] = L"Kitelane Hub remembered password";

std::string failureText(const char* what, DWORD code) {
    std::string message = win32::systemMessage(code);
    if (message.empty()) {
        message = "Unknown error";
    }
    return std::string(what) + ": " + message + " (os error " + std::to_string(code) + ")";
}

class Handle {
public:
    explicit Handle(HANDLE handle) : m_handle(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }
    HANDLE get() const { return m_handle; }
    bool valid() const { return m_handle != INVALID_HANDLE_VALUE; }
    bool close() {
        if (!valid()) {
            return true;
        }
        return ::CloseHandle(std::exchange(m_handle, INVALID_HANDLE_VALUE)) != 0;
    }

private:
    HANDLE m_handle;
};

// Wipes and frees what the data-protection API allocated.
class ApiBlob {
public:
    ApiBlob() = default;
    ApiBlob(const ApiBlob&) = delete;
    ApiBlob& operator=(const ApiBlob&) = delete;
    ~ApiBlob() {
        if (blob.pbData != nullptr) {
            ::SecureZeroMemory(blob.pbData, blob.cbData);
            ::LocalFree(blob.pbData);
        }
    }
    DATA_BLOB blob{};
};

DATA_BLOB entropyBlob() {
    DATA_BLOB entropy;
    entropy.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(kEntropy));
    entropy.cbData = sizeof kEntropy - 1;
    return entropy;
}

// Creates `folder` and its missing parents.
DWORD createFolders(const fs::path& folder) {
    if (::CreateDirectoryW(folder.c_str(), nullptr)) {
        return ERROR_SUCCESS;
    }
    DWORD error = ::GetLastError();
    if (error == ERROR_PATH_NOT_FOUND && folder.has_parent_path() &&
        folder.parent_path() != folder) {
        if (DWORD parent = createFolders(folder.parent_path()); parent != ERROR_SUCCESS) {
            return parent;
        }
        if (::CreateDirectoryW(folder.c_str(), nullptr)) {
            return ERROR_SUCCESS;
        }
        error = ::GetLastError();
    }
    if (error == ERROR_ALREADY_EXISTS) {
        DWORD attributes = ::GetFileAttributesW(folder.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return ERROR_SUCCESS;
        }
    }
    return error;
}

class DpapiStore final : public SecretStore {
public:
    DpapiStore(Loop& loop, fs::path file) : m_loop(loop), m_file(std::move(file)) {}

    void lookup(std::function<void(LookupReply)> done) override {
        m_loop.post([done = std::move(done), reply = read()]() mutable { done(std::move(reply)); });
    }

    void store(std::string secret, std::function<void(WriteReply)> done) override {
        WriteReply reply = write(secret);
        ::SecureZeroMemory(secret.data(), secret.size());
        m_loop.post([done = std::move(done), reply = std::move(reply)]() mutable {
            done(std::move(reply));
        });
    }

    void clear(std::function<void(WriteReply)> done) override {
        WriteReply reply = Ok{};
        if (!::DeleteFileW(m_file.c_str())) {
            DWORD error = ::GetLastError();
            if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
                reply = fail(failureText("removing the remembered password failed", error));
            }
        }
        m_loop.post([done = std::move(done), reply = std::move(reply)]() mutable {
            done(std::move(reply));
        });
    }

private:
    LookupReply read() const {
        Handle file(::CreateFileW(m_file.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) {
            DWORD error = ::GetLastError();
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
                return std::optional<std::string>{};
            }
            return fail(failureText("reading the remembered password failed", error));
        }
        std::string sealed;
        char buffer[4096];
        for (;;) {
            DWORD got = 0;
            if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
                return fail(
                    failureText("reading the remembered password failed", ::GetLastError()));
            }
            if (got == 0) {
                break;
            }
            sealed.append(buffer, got);
        }
        DATA_BLOB in;
        in.pbData = reinterpret_cast<BYTE*>(sealed.data());
        in.cbData = static_cast<DWORD>(sealed.size());
        DATA_BLOB entropy = entropyBlob();
        ApiBlob out;
        if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr,
                                  CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
            return fail(
                failureText("the remembered password cannot be decrypted", ::GetLastError()));
        }
        return std::optional<std::string>(
            std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData));
    }

    WriteReply write(const std::string& secret) const {
        DATA_BLOB in;
        in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()));
        in.cbData = static_cast<DWORD>(secret.size());
        DATA_BLOB entropy = entropyBlob();
        ApiBlob sealed;
        if (!::CryptProtectData(&in, kDescription, &entropy, nullptr, nullptr,
                                CRYPTPROTECT_UI_FORBIDDEN, &sealed.blob)) {
            return fail(
                failureText("the remembered password cannot be encrypted", ::GetLastError()));
        }
        constexpr const char* kWriteFailed = "storing the remembered password failed";
        if (DWORD error = createFolders(m_file.parent_path()); error != ERROR_SUCCESS) {
            return fail(failureText(kWriteFailed, error));
        }

        // A new file next to the old one, flushed and moved over it in one step: a failure
        // part-way leaves the previous blob as it was.
        static std::atomic<unsigned> counter{0};
        fs::path temporary = m_file;
        temporary += L".tmp-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                     std::to_wstring(counter.fetch_add(1));
        Handle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) {
            return fail(failureText(kWriteFailed, ::GetLastError()));
        }
        auto abandon = [&](DWORD error) -> WriteReply {
            file.close();
            ::DeleteFileW(temporary.c_str());
            return fail(failureText(kWriteFailed, error));
        };
        DWORD written = 0;
        if (!::WriteFile(file.get(), sealed.blob.pbData, sealed.blob.cbData, &written, nullptr) ||
            written != sealed.blob.cbData) {
            return abandon(::GetLastError());
        }
        if (!::FlushFileBuffers(file.get())) {
            return abandon(::GetLastError());
        }
        if (!file.close()) {
            return abandon(::GetLastError());
        }
        if (!::MoveFileExW(temporary.c_str(), m_file.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            DWORD error = ::GetLastError();
            ::DeleteFileW(temporary.c_str());
            return fail(failureText(kWriteFailed, error));
        }
        return Ok{};
    }

    Loop& m_loop;
    fs::path m_file;
};

}  // namespace

std::unique_ptr<SecretStore> makeDpapiStore(Loop& loop, std::filesystem::path file) {
    return std::make_unique<DpapiStore>(loop, std::move(file));
}

}  // namespace kl
