#pragma once

// Pieces every view draws with: page heading and stack, route arguments, status labels and
// the tool tile.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "ui/views/views.h"

namespace kl::views {

inline std::string str(std::string_view text) {
    return std::string(text);
}

// The arguments of a navigate action to this route.
Json routeArgs(const Route& route);

ui::Element pageHeading(std::string_view kicker, std::string_view title,
                        std::string_view description);
ui::Element pageStack(std::string_view routeClass, std::vector<ui::Element> blocks);

std::string_view statusLabel(const ui::Texts& t, const ToolStatus& status);

ui::Element toolTile(const ToolTileInputs& in);

}  // namespace kl::views
