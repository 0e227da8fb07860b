#include "ui/views/view_parts.h"

namespace kl {

ui::Element feedbackView(const AppState& /*state*/, const ui::Texts& t) {
    return views::pageStack(
        "feedback-view",
        {views::pageHeading(t["feedback.kicker"], t["feedback.title"], t["feedback.description"])});
}

}  // namespace kl
