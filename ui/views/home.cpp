#include "ui/views/view_parts.h"

namespace kl {

ui::Element homeView(const AppState& /*state*/, const ui::Texts& t) {
    return views::pageStack("home-view",
                            {views::pageHeading(t["home.kicker"], t["home.title"], {})});
}

}  // namespace kl
