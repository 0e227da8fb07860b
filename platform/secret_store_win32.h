#pragma once

// The SecretStore on Windows: the password is encrypted with the data-protection API
// (CryptProtectData) for the current user, so only this user, on this machine or through the
// user's roaming credentials, can decrypt it. The hub's own entropy goes into the encryption
// too, so a program that asks the API to decrypt the blob without it gets nothing. The
// encrypted blob is kept in one file, replaced whole; the password itself is never written.
//
// The API answers in about a millisecond, so each operation runs at once on the calling thread
// and its reply is posted to the loop: replies still arrive later, in call order.

#include <filesystem>
#include <memory>

#include "platform/loop.h"
#include "platform/secret_store.h"

namespace kl {

// The file in the hub data folder that holds the encrypted password.
inline constexpr char kProtectedPasswordFileName[] = "remembered-password.dpapi";

// `loop` must outlive the store. The folders above `file` are created by the first store.
std::unique_ptr<SecretStore> makeDpapiStore(Loop& loop, std::filesystem::path file);

}  // namespace kl
