#pragma once

// The attachment box of a draft (the new ticket's or the reply's): its caption and hint, the
// file picker for the four image types (several files at once; disabled while the draft
// holds 3 images or a message is being sent), and under both the draft's images waiting to
// be sent, each with its thumbnail (the preview the hub serves while the image is pending),
// name, size and a remove button.

#include <string_view>
#include <vector>

#include "account/account_state.h"
#include "ui/kit/kit.h"
#include "ui/render/element.h"
#include "ui/texts/texts.h"

namespace kl::dialogs {

// The limits the page applies before it reads a chosen or pasted image (kit::FileLimits).
ui::kit::FileLimits attachmentFileLimits();

// `target` is the attachment target as the actions name it ("ticket" or "reply").
ui::Element attachmentBox(const ui::Texts& t, std::string_view target,
                          const std::vector<PendingAttachment>& attachments, bool submitting);

}  // namespace kl::dialogs
