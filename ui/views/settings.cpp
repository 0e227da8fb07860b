#include "ui/views/view_parts.h"

namespace kl {

ui::Element settingsView(const AppState& /*state*/, const ui::Texts& t) {
    return views::pageStack(
        "settings-view",
        {views::pageHeading(t["settings.kicker"], t["settings.title"], t["settings.description"])});
}

}  // namespace kl
