/*
 * Turns an icon key into an svg element in two steps: a linear scan of the generated table finds
 * the glyph name, and icon() builds a reference to the symbol of that name. The table and the
 * symbol markup are only read here.
 */
#include "ui/kit/icons.h"

#include <cstdio>
#include <string>

namespace kl::ui::kit {

std::span<const IconGlyph> iconKeys() {
    return {generated::kIconGlyphs, generated::kIconGlyphCount};
}

std::string_view iconGlyph(std::string_view key) {
    for (const IconGlyph& entry : iconKeys()) {
        if (entry.key == key) {
            return entry.glyph;
        }
    }
    return generated::kFallbackGlyph;
}

std::string_view iconSymbols() {
    return generated::kIconSymbols;
}

namespace {

// 16 → "16", 2.2 → "2.2", 2.25 → "2.25".
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", value);
    return text;
}

}  // namespace

Element icon(std::string_view key, double size, double stroke, std::string_view extraClass) {
    // One string serves both width and height, so the icon is square.
    std::string px = number(size);
    Element use = el("use");
    use.setAttr("href", "#kl-glyph-" + std::string(iconGlyph(key)));
    return el("svg")
        .cls("kl-icon")
        .cls(extraClass)
        .setAttr("width", px)
        .setAttr("height", px)
        .setAttr("stroke-width", number(stroke))
        .setAttr("aria-hidden", "true")
        .setAttr("focusable", "false")
        .add(std::move(use));
}

}  // namespace kl::ui::kit
