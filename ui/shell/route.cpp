/*
 * Converts between routes and the location fragments that stand for them. Reading splits a
 * fragment into at most two parts, and whatever cannot be understood ends at the home route, so a
 * caller gets a usable route for any text. Writing encodes the tool id, so that a non-empty id in
 * valid UTF-8 survives the way out and back.
 */
#include "ui/shell/route.h"

#include <array>
#include <vector>

namespace kl {

namespace {

// The order must follow RouteName's values, because the lookups below convert between the enum and
// an index into this array.
constexpr std::array<std::string_view, 6> kRouteNames{"home",      "library",  "toolDetail",
                                                      "downloads", "feedback", "settings"};

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (byte < 0x80) {
            ++i;
            continue;
        }
        // C0 and C1 could only begin overlong two-byte forms, so the range starts at C2. Stray
        // continuation bytes (80 to BF) match no branch and are refused as well.
        if (byte >= 0xC2 && byte <= 0xDF) {
            length = 2;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            length = 3;
            // Only the second byte's range depends on the lead byte. E0 80 80 would be overlong,
            // ED A0 80 the surrogate U+D800, and F4 90 80 80 would be U+110000.
            if (byte == 0xE0) {
                low = 0xA0;
            } else if (byte == 0xED) {
                high = 0x9F;
            }
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            length = 4;
            if (byte == 0xF0) {
                low = 0x90;
            } else if (byte == 0xF4) {
                high = 0x8F;
            }
        } else {
            return false;
        }
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            unsigned char min = k == 1 ? low : 0x80;
            unsigned char max = k == 1 ? high : 0xBF;
            if (next < min || next > max) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

// The same set that JavaScript's encodeURIComponent leaves unescaped.
bool isUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' || c == '(' ||
           c == ')';
}

}  // namespace

std::string_view routeNameText(RouteName name) {
    return kRouteNames[static_cast<std::size_t>(name)];
}

std::optional<RouteName> routeNameFromText(std::string_view text) {
    for (std::size_t i = 0; i < kRouteNames.size(); ++i) {
        if (kRouteNames[i] == text) {
            return static_cast<RouteName>(i);
        }
    }
    return std::nullopt;
}

Route homeRoute() {
    return Route{};
}

Route toolDetailRoute(std::string toolId) {
    return Route{RouteName::toolDetail, std::move(toolId)};
}

// For "#/tools/a%2Fb" the parts are "tools" and "a%2Fb", which gives the detail route for the id
// "a/b".
Route routeFromFragment(std::string_view fragment) {
    if (!fragment.empty() && fragment.front() == '#') {
        fragment.remove_prefix(1);
    }
    std::vector<std::string_view> parts;
    // Empty parts are skipped, so "/library/" and "library" mean the same, and text after the
    // second part is not read.
    while (!fragment.empty() && parts.size() < 2) {
        std::size_t slash = fragment.find('/');
        std::string_view part = fragment.substr(0, slash);
        if (!part.empty()) {
            parts.push_back(part);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        fragment.remove_prefix(slash + 1);
    }
    if (parts.empty()) {
        return homeRoute();
    }
    if (parts[0] == "tools") {
        if (parts.size() < 2) {
            return homeRoute();
        }
        // Decoded only after the split, so an encoded slash stays inside the id.
        std::optional<std::string> id = percentDecode(parts[1]);
        return id ? toolDetailRoute(std::move(*id)) : homeRoute();
    }
    std::optional<RouteName> name = routeNameFromText(parts[0]);
    // "toolDetail" is a route name but not a fragment: the detail view is "tools/<id>".
    if (!name || *name == RouteName::toolDetail) {
        return homeRoute();
    }
    return Route{*name, {}};
}

std::string fragmentOf(const Route& route) {
    if (route.name == RouteName::toolDetail) {
        return "/tools/" + percentEncodeComponent(route.toolId);
    }
    return "/" + std::string(routeNameText(route.name));
}

std::string percentEncodeComponent(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Goes through unsigned char because a negative char would give an index outside kHex. The
        // byte E9 becomes "%E9".
        auto byte = static_cast<unsigned char>(c);
        if (isUnreserved(byte)) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two digits must follow the sign: "%4" fails, while "%41" has them at indexes 1 and 2.
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        int high = hexValue(text[i + 1]);
        int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // Checked on the whole result, since the bytes of one character can come from several escapes:
    // "%C3%A9" passes, "%C3" alone does not.
    if (!isValidUtf8(out)) {
        return std::nullopt;
    }
    return out;
}

}  // namespace kl
