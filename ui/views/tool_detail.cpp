#include "app/shell_state.h"
#include "ui/kit/kit.h"
#include "ui/views/view_parts.h"

namespace kl {

using ui::Element;
using views::str;
namespace kit = ui::kit;

Element toolDetailView(const AppState& state, const ui::Texts& t) {
    std::optional<CatalogueEntry> entry = selectedEntry(state);
    if (!entry) {
        return views::pageStack("tool-detail-view",
                                {kit::emptyState({
                                    .title = str(t["inspector.noTool"]),
                                    .action = kit::button({
                                        .label = str(t["actions.backToLibrary"]),
                                        .variant = kit::ButtonVariant::primary,
                                        .iconKey = "library",
                                        .action = {str(shell_action::kNavigate),
                                                   views::routeArgs(Route{RouteName::library, {}})},
                                    }),
                                })});
    }
    const ToolManifest& manifest = *entry->manifest;
    const std::string& locale = state.settings.locale;
    return views::pageStack(
        "tool-detail-view",
        {views::pageHeading(t["detail.kicker"], toolDisplayName(manifest, locale),
                            localize(manifest.summary, locale))});
}

}  // namespace kl
