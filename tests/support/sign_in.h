#pragma once

// Filling in the sign-in dialog of a running HubApp, as a user would before pressing a button.

#include <string>
#include <utility>

#include "app/hub_app.h"

namespace kl::testing {

// Opens the sign-in dialog and types `email` and `password` into it.
inline void fillSignInDialog(HubApp& app, std::string email, std::string password) {
    app.account().openSignInDialog();
    app.account().editSignInEmail(std::move(email));
    app.account().editSignInPassword(std::move(password));
}

}  // namespace kl::testing
