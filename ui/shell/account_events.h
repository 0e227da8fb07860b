#pragma once

// The page's events from the account entry, the account dialogs, the feedback view and its
// dialogs (the actions of ui/dialogs/dialogs.h), turned into calls of the account wiring and
// changes of the view state.

#include <string_view>
#include <vector>

#include "account/account_state.h"
#include "app/hub_app.h"
#include "base/json.h"

namespace kl {

// Handles `action` when it is one of the account and feedback actions; answers whether it
// was. `message` is the whole event (with its value, checked state or files), `args` the
// control's arguments.
bool handleAccountEvent(HubApp& app, std::string_view action, const Json& message,
                        const Json& args);

// The files of a "files" event: each {name, type, size, data} with the bytes in Base64, or
// without `data` for a file the page did not read (its size as reported). A chosen file's
// media type is the one its name's extension implies, when it implies one; a pasted file
// keeps the type the clipboard gave it.
std::vector<AttachmentFile> attachmentFilesOf(const Json& message, bool chosen);

}  // namespace kl
