#pragma once

// The SecretStore on the freedesktop Secret Service (gnome-keyring, KWallet, …) through
// libsecret. The secret is one item of the schema "com.kitelane.hub.RememberedPassword"
// with the attributes app = "com.kitelane.hub" and user = the user it belongs to, kept in the
// user's default collection.
//
// libsecret's calls block on D-Bus (and on a keyring prompt if the keyring is locked), so
// they run on a worker thread of their own, one at a time in call order; replies are posted
// back to the loop. Destroying the store waits up to a few seconds for queued operations to
// finish, then cancels the rest (their replies are dropped), so a password saved just before
// the hub closes still reaches the keyring.

#include <memory>
#include <string>

#include "platform/loop.h"
#include "platform/secret_store.h"

namespace kl {

// `user` binds the item to one user: the login name in the app (g_get_user_name()), a name
// of its own in tests. `loop` must outlive the store.
std::unique_ptr<SecretStore> makeLibsecretStore(Loop& loop, std::string user);

// The login name of the current user.
std::string currentUserName();

}  // namespace kl
