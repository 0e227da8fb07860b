/*
 * Keeps the password as one encrypted file, doing the file and encryption work inside the call and
 * posting just the reply to the loop. Reading and writing mirror each other: both pass the same
 * entropy to the data-protection API, and both turn a Windows error code into readable text. The
 * store has no thread or lock of its own. Posted replies hold the callback and the result but not
 * the store, so they do not depend on it still existing.
 */
#include "platform/secret_store_win32.h"

#include <string>
#include <string_view>
#include <utility>

#include <windows.h>
// wincrypt.h after windows.h.
#include <dpapi.h>
#include <wincrypt.h>

#include "platform/file_win32.h"
#include "platform/text_win32.h"

namespace kl {

namespace {

namespace fs = std::filesystem;

// Mixed into every encryption: the blob opens only for a caller that names it too.
constexpr char kEntropy[] = "com.kitelane.hub/remembered-password";
constexpr wchar_t kDescription[] = L"Kitelane Hub remembered password";

// Gives, for example, "storing the remembered password failed: Access is denied. (os error 5)".
std::string failureText(const char* what, DWORD code) {
    return std::string(what) + ": " + win32::errorText(code);
}

// Wipes and frees what the data-protection API allocated.
class ApiBlob {
public:
    ApiBlob() = default;
    // The destructor frees the buffer, so a copy would free it twice.
    ApiBlob(const ApiBlob&) = delete;
    ApiBlob& operator=(const ApiBlob&) = delete;
    ~ApiBlob() {
        // The pointer stays null when the API call failed before allocating.
        if (blob.pbData != nullptr) {
            ::SecureZeroMemory(blob.pbData, blob.cbData);
            ::LocalFree(blob.pbData);
        }
    }
    DATA_BLOB blob{};
};

// Encryption and decryption must pass identical bytes, so changing kEntropy makes files already
// stored undecryptable. The size leaves out the terminating NUL. The const_cast is there because
// DATA_BLOB has a non-const pointer; the API just reads the input.
DATA_BLOB entropyBlob() {
    DATA_BLOB entropy;
    entropy.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(kEntropy));
    entropy.cbData = sizeof kEntropy - 1;
    return entropy;
}

class DpapiStore final : public SecretStore {
public:
    DpapiStore(Loop& loop, fs::path file) : m_loop(loop), m_file(std::move(file)) {}

    void lookup(std::function<void(LookupReply)> done) override {
        // read() runs while the lambda is being built, before post() is called, so the reply
        // reflects the file as it was at the time of the call, even if a store() follows before
        // the loop delivers it.
        m_loop.post([done = std::move(done), reply = read()]() mutable { done(std::move(reply)); });
    }

    void store(std::string secret, std::function<void(WriteReply)> done) override {
        // Must come before the wipe below, which overwrites this copy of the password with zeros.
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
            // A missing file or folder means there was nothing to remove, which counts as success.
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
        win32::FileHandle file = win32::openForReading(m_file);
        if (!file.valid()) {
            // Read straight away, since a later API call may overwrite the thread's last error.
            DWORD error = ::GetLastError();
            // Nothing has been stored yet: an empty optional, not a failure.
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
                return std::optional<std::string>{};
            }
            return fail(failureText("reading the remembered password failed", error));
        }
        Result<std::string, unsigned long> read = win32::readToEnd(file.get());
        if (!read) {
            return fail(failureText("reading the remembered password failed", read.error()));
        }
        std::string& sealed = *read;
        DATA_BLOB in;
        in.pbData = reinterpret_cast<BYTE*>(sealed.data());
        in.cbData = static_cast<DWORD>(sealed.size());
        DATA_BLOB entropy = entropyBlob();
        ApiBlob out;
        // With CRYPTPROTECT_UI_FORBIDDEN the call fails where it would otherwise have to show a
        // prompt.
        if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr,
                                  CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
            return fail(
                failureText("the remembered password cannot be decrypted", ::GetLastError()));
        }
        // The decrypted bytes carry no terminating NUL, so the length is passed explicitly. The
        // string is a copy, made before `out` wipes its buffer on return.
        return std::optional<std::string>(
            std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData));
    }

    WriteReply write(const std::string& secret) const {
        DATA_BLOB in;
        in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()));
        in.cbData = static_cast<DWORD>(secret.size());
        DATA_BLOB entropy = entropyBlob();
        ApiBlob sealed;
        // Encryption comes before any work on disk, so a failure here leaves the folders and the
        // earlier file untouched.
        if (!::CryptProtectData(&in, kDescription, &entropy, nullptr, nullptr,
                                CRYPTPROTECT_UI_FORBIDDEN, &sealed.blob)) {
            return fail(
                failureText("the remembered password cannot be encrypted", ::GetLastError()));
        }
        constexpr const char* kWriteFailed = "storing the remembered password failed";
        if (DWORD error = win32::createFolders(m_file.parent_path()); error != ERROR_SUCCESS) {
            return fail(failureText(kWriteFailed, error));
        }
        // A new file next to the old one, flushed and moved over it in one step: a failure
        // part-way leaves the previous blob as it was.
        std::string_view bytes(reinterpret_cast<const char*>(sealed.blob.pbData),
                               sealed.blob.cbData);
        if (DWORD error = win32::replaceFile(m_file, bytes, win32::TemporaryName::Suffixed);
            error != ERROR_SUCCESS) {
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
