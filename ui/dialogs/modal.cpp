/*
 * Builds the frame, heading, close button and error line that the dialogs are put together from. A
 * dialog makes its own parts first and hands them as children to modalFrame, which wraps them in
 * the dialog section and then in the backdrop. No function here keeps state: each returns a new
 * element, and the only way back to the app is the close action bound to the backdrop and to the
 * close button.
 */
#include "ui/dialogs/modal.h"

#include "ui/dialogs/dialogs.h"
#include "ui/kit/icons.h"

namespace kl::dialogs {

using ui::el;
using ui::Element;
namespace kit = ui::kit;

Element modalFrame(ModalOptions o) {
    Element dialog = el("section")
                         .cls("kl-modal")
                         .cls(o.dialogClass)
                         .setAttr("role", "dialog")
                         .setAttr("aria-modal", "true")
                         .setAttr("aria-labelledby", o.titleId)
                         // Focusable by the page, which moves focus into a dialog that opens.
                         .setAttr("tabindex", "-1")
                         .add(std::move(o.children));
    Element backdrop = el("div").cls("kl-modal-backdrop").cls(o.backdropClass);
    // The action goes on the outer element, so it covers the area around the dialog; o.children
    // has been moved out by now, but o.close is still intact.
    kit::bind(backdrop, "backdrop", o.close);
    return std::move(backdrop).add(std::move(dialog));
}

Element closeButton(const ui::Texts& t, const kit::Action& close) {
    // One string serves as accessible name and visible text, so the two cannot drift apart.
    std::string label(t["actions.close"]);
    Element button = el("button")
                         .setAttr("type", "button")
                         .cls("auth-dialog-close")
                         .setAttr("aria-label", label);
    kit::bind(button, "click", close);
    return std::move(button).add(kit::icon("cancel", 13, 2.1)).add(el("span").addText(label));
}

Element feedbackDialogHeading(FeedbackHeadingOptions o) {
    Element title = el("div")
                        .cls("feedback-dialog-title")
                        .add(el("p").cls("feedback-dialog-kicker").addText(o.kicker))
                        .add(el("h2").setAttr("id", str(o.titleId)).addText(o.title));
    // The sub-line has to join the title block before that block is moved into the heading.
    if (o.subline) {
        title.add(el("p").cls("feedback-dialog-subline").addText(*o.subline));
    }
    return el("div")
        .cls("feedback-dialog-heading")
        .add(std::move(title))
        .add(std::move(o.trailing));
}

std::optional<Element> errorLine(std::string_view text, std::string_view className,
                                 std::string_view id) {
    // Returning nothing, rather than an empty paragraph, keeps an alert without text out of the
    // page; callers add the line only when there is one.
    if (text.empty()) {
        return std::nullopt;
    }
    return el("p")
        .cls(className)
        .setAttr("id", std::string(id))
        .setAttr("role", "alert")
        .add(kit::icon("danger", 14, 2.1))
        .add(el("span").addText(text));
}

std::optional<Element> feedbackErrorLine(std::string_view text, std::string_view id) {
    return errorLine(text, "feedback-error", id);
}

}  // namespace kl::dialogs
