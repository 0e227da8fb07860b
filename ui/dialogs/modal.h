#pragma once

// The frame every dialog is drawn in: a backdrop that covers the window and holds the dialog,
// which is exposed as a modal dialog named by its title. A mouse press that starts on the
// backdrop itself (not inside the dialog, so a drag out of the dialog does not count) reports
// the dialog's close action; so does Escape (the page script, docs/render-protocol.md).
//
// Also here: the close button three of the dialogs share and the error line of the sign-in
// dialog and the feedback dialogs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/kit/kit.h"
#include "ui/render/element.h"
#include "ui/texts/texts.h"

namespace kl::dialogs {

using ui::str;

// The backdrop (`kl-modal-backdrop`) covers the window and centres the dialog (`kl-modal`);
// each kind of dialog adds its own classes for its size and layer.
struct ModalOptions {
    std::string backdropClass{};  // class names of the backdrop
    std::string dialogClass{};    // class names of the dialog
    std::string titleId{};        // the id of the dialog's title, which names it
    ui::kit::Action close{};      // what a press on the backdrop (or Escape) reports
    std::vector<ui::Element> children{};
};
ui::Element modalFrame(ModalOptions options);

// The close button (`auth-dialog-close`): the cancel icon and "关闭" / "Close", which also
// names it.
ui::Element closeButton(const ui::Texts& t, const ui::kit::Action& close);

// The heading of a feedback dialog: the kicker, the title (with the id that names the
// dialog) and an optional sub-line, then `trailing` (the close button, or a status group).
struct FeedbackHeadingOptions {
    std::string_view kicker{};
    std::string_view titleId{};
    std::string title{};
    std::optional<std::string> subline{};
    ui::Element trailing;
};
ui::Element feedbackDialogHeading(FeedbackHeadingOptions options);

// An error line: a paragraph announced as an alert, the danger icon and the text; nothing
// while the text is empty. `id` lets fields name it as what describes them.
std::optional<ui::Element> errorLine(std::string_view text, std::string_view className,
                                     std::string_view id);

}  // namespace kl::dialogs
