#pragma once

// The interface's line icons. Each icon key names a glyph of the line-icon set; the glyphs
// are embedded at build time as SVG symbols that the page holds once, and an icon in a view
// is a small <svg> that uses its symbol. Icons are decorative: hidden from assistive
// technology and never focusable.

#include <cstddef>
#include <span>
#include <string_view>

#include "ui/render/element.h"

namespace kl::ui::kit {

struct IconGlyph {
    std::string_view key;
    std::string_view glyph;
};

// The glyph an icon key shows; keys without a glyph of their own show the fallback glyph.
std::string_view iconGlyph(std::string_view key);
// Every icon key with a glyph of its own.
std::span<const IconGlyph> iconKeys();
// The markup of all symbols, for the page's icon store (sent with the first frame).
std::string_view iconSymbols();

// <svg class="kl-icon …" width=size height=size stroke-width=stroke aria-hidden focusable=false>
//   <use href="#kl-glyph-…"/></svg>
Element icon(std::string_view key, double size = 16, double stroke = 2,
             std::string_view extraClass = {});

namespace generated {
extern const IconGlyph kIconGlyphs[];
extern const std::size_t kIconGlyphCount;
extern const char kFallbackGlyph[];
extern const char kIconSymbols[];
}  // namespace generated

}  // namespace kl::ui::kit
