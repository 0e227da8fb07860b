#include "ui/views/view_parts.h"

namespace kl {

ui::Element downloadsView(const AppState& /*state*/, const ui::Texts& t) {
    return views::pageStack("downloads-view",
                            {views::pageHeading(t["downloads.kicker"], t["downloads.title"],
                                                t["downloads.description"])});
}

}  // namespace kl
