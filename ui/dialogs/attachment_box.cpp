/*
 * Builds the attachment section of a feedback form: a label and hint, a file picker and, once
 * pictures are pending, a list with a thumbnail, size and remove button for each. The code holds
 * no state and draws only what it is passed. Picking and removing are expressed as named account
 * actions whose JSON names the target, so a changed list shows up only when the box is built
 * again.
 */
#include "ui/dialogs/attachment_box.h"

#include "account/feedback.h"
#include "platform/preview_resources.h"
#include "ui/dialogs/dialogs.h"
#include "ui/kit/icons.h"

namespace kl::dialogs {

using ui::el;
using ui::Element;
namespace kit = ui::kit;

// The picker receives these limits: accepted types as one comma-separated list, the largest size
// of a file, and the number of files.
kit::FileLimits attachmentFileLimits() {
    return {"image/png,image/jpeg,image/webp,image/gif", kMaxAttachmentBytes,
            static_cast<int>(kMaxAttachmentsPerMessage)};
}

namespace {

Element localAttachment(const ui::Texts& t, std::string_view target,
                        const PendingAttachment& attachment) {
    // A file may arrive without a name; the translated fallback keeps the alt text and the
    // button's label from being empty.
    const std::string name = attachment.file.name.empty()
                                 ? std::string(t["feedback.localAttachment"])
                                 : attachment.file.name;
    const std::string remove(t["feedback.removeAttachment"]);
    // Without an explicit type, a button inside a form submits it. The label adds the file name
    // because the visible text is the same on every row.
    Element button = el("button")
                         .setAttr("type", "button")
                         .cls("feedback-remove-attachment")
                         .setAttr("aria-label", remove + ": " + name);
    // Removal goes by localId, since two files may share a name.
    kit::bind(button, "click",
              kit::Action{std::string(account_action::kRemoveAttachment),
                          Json{{"target", target}, {"localId", attachment.localId}}});
    button.add(kit::icon("cancel", 13, 2.1)).add(el("span").addText(remove));
    // Keyed by the same id, so a row keeps its identity when an earlier one is removed.
    return el("li")
        .setKey(attachment.localId)
        .cls("feedback-local-attachment")
        .add(el("img")
                 .cls("feedback-local-attachment-thumb")
                 .setAttr("src", previewUrl(attachment.localId))
                 .setAttr("alt", name))
        .add(el("div")
                 .cls("feedback-local-attachment-copy")
                 .add(el("strong").cls("feedback-local-attachment-name").addText(name))
                 .add(el("span")
                          .cls("feedback-local-attachment-size")
                          .addText(ui::attachmentSize(
                              static_cast<std::int64_t>(attachment.file.size())))))
        .add(std::move(button));
}

}  // namespace

Element attachmentBox(const ui::Texts& t, std::string_view target,
                      const std::vector<PendingAttachment>& attachments, bool submitting) {
    // The picker is disabled while submitting and once the count reaches
    // kMaxAttachmentsPerMessage, the same constant its file limits use.
    Element box =
        el("div")
            .cls("feedback-attachment-box")
            .add(el("div")
                     .cls("feedback-attachment-copy")
                     .add(el("strong").addText(t["feedback.attachmentLabel"]))
                     .add(el("p").addText(t["feedback.attachmentHint"])))
            .add(kit::filePickerButton({
                .button =
                    {
                        .label = std::string(t["feedback.addImages"]),
                        .variant = kit::ButtonVariant::secondary,
                        .iconKey = "upload",
                        .disabled = attachments.size() >= kMaxAttachmentsPerMessage || submitting,
                        .action = {std::string(account_action::kAddAttachments),
                                   Json{{"target", target}}},
                    },
                .limits = attachmentFileLimits(),
                .multiple = true,
            }));
    // With nothing pending the list is left out entirely, so no empty ul is rendered.
    if (!attachments.empty()) {
        Element list = el("ul").cls("feedback-local-attachments");
        for (const PendingAttachment& attachment : attachments) {
            list.add(localAttachment(t, target, attachment));
        }
        box.add(std::move(list));
    }
    return box;
}

}  // namespace kl::dialogs
