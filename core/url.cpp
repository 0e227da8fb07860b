/*
 * Parses absolute URLs into their parts, writes them back as text and edits their query
 * parameters. The character tests, encoders and host parsers in the anonymous namespace are
 * helpers of a single state machine, parseUrl, which walks the input once, stepping back where a
 * delimiter must be read again, and fills a Url whose parts are already normalised and
 * percent-encoded. Because of that, Url::href only joins the parts with their separators.
 * SearchParams works on decoded name and value pairs, and setQueryParameters joins the two: it
 * parses the query of a parsed Url, changes pairs and stores the re-encoded result. Malformed
 * input is reported as nullopt.
 */
#include "core/url.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <idn2.h>

namespace kl {

namespace {

// ---- character classes ----

bool isAsciiAlpha(char c) {
    // Explicit ranges keep the answer independent of the C locale and valid for negative char
    // values, which the <cctype> functions do not accept.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isAsciiHexDigit(char c) {
    return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isAsciiAlphanumeric(char c) {
    return isAsciiAlpha(c) || isAsciiDigit(c);
}
char toLowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The caller must have checked isAsciiHexDigit first; other characters give a meaningless number.
// 'F' is lowered to 'f', and 'f' - 'a' + 10 gives 15.
int hexValue(char c) {
    if (isAsciiDigit(c)) {
        return c - '0';
    }
    return toLowerAscii(c) - 'a' + 10;
}

// Percent-encode sets, as predicates over one byte of UTF-8. Every set holds the C0
// controls and every byte above 0x7E, which covers all bytes of non-ASCII characters.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Form };

// The sets build on one another: SpecialQuery and Path extend Query, and Userinfo extends Path, so
// a character added to Query reaches all of them. "%" is in none but Form, which is why an escape
// already in a URL stays as it is, while a literal "%" in a form value becomes "%25".
bool inEncodeSet(unsigned char b, EncodeSet set) {
    if (b < 0x20 || b > 0x7E) {
        return true;
    }
    char c = static_cast<char>(b);
    switch (set) {
        case EncodeSet::C0Control:
            return false;
        case EncodeSet::Fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::SpecialQuery:
            return inEncodeSet(b, EncodeSet::Query) || c == '\'';
        case EncodeSet::Path:
            return inEncodeSet(b, EncodeSet::Query) || c == '?' || c == '^' || c == '`' ||
                   c == '{' || c == '}';
        case EncodeSet::Userinfo:
            return inEncodeSet(b, EncodeSet::Path) || c == '/' || c == ':' || c == ';' ||
                   c == '=' || c == '@' || (c >= '[' && c <= ']') || c == '|';
        // Form is defined the other way round, by what stays bare. A space is in the set too, but
        // SearchParams::toString writes it as "+" before asking here.
        case EncodeSet::Form:
            return !(isAsciiAlphanumeric(c) || c == '*' || c == '-' || c == '.' || c == '_');
    }
    return true;
}

// Works on one byte, so a multi-byte character becomes several escapes: U+00E9 is the bytes C3 A9
// and comes out as "%C3%A9". The cast to unsigned at the callers matters, since a negative char
// would index kHex out of range.
void appendEncoded(std::string& out, unsigned char b, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (inEncodeSet(b, set)) {
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    } else {
        out.push_back(static_cast<char>(b));
    }
}

std::string percentEncode(std::string_view text, EncodeSet set) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        appendEncoded(out, static_cast<unsigned char>(c), set);
    }
    return out;
}

// Decoding cannot fail: a "%" without two hex digits after it is copied literally, so "%4" and
// "100%" come back unchanged. The result is raw bytes and may hold NUL or ill-formed UTF-8, which
// the callers have to handle.
std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && isAsciiHexDigit(text[i + 1]) &&
            isAsciiHexDigit(text[i + 2])) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The text with every byte sequence that is not well-formed UTF-8 replaced by U+FFFD, one
// replacement per maximal ill-formed subpart.
std::string utf8Repaired(std::string_view text) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        // The bounds for the second byte of a sequence. They are narrowed below for the lead bytes
        // where the full range would admit overlong forms (E0, F0), surrogates (ED) or values
        // above U+10FFFF (F4).
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            if (b == 0xE0) {
                low = 0xA0;
            } else if (b == 0xED) {
                high = 0x9F;
            }
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            if (b == 0xF0) {
                low = 0x90;
            } else if (b == 0xF4) {
                high = 0x8F;
            }
        } else {
            // A stray continuation byte, C0, C1 or anything from F5 up cannot begin a character,
            // so it alone is replaced and scanning resumes at the next byte.
            out.append(kReplacement);
            ++i;
            continue;
        }
        // Counts how many bytes of the sequence fit. The byte that breaks it is not consumed, so
        // for E2 82 41 the loop stops at j = 2, one replacement is written and 41 is read afresh
        // as "A".
        size_t j = 1;
        for (; j < length && i + j < text.size(); ++j) {
            auto next = static_cast<unsigned char>(text[i + j]);
            unsigned char lo = j == 1 ? low : 0x80;
            unsigned char hi = j == 1 ? high : 0xBF;
            if (next < lo || next > hi) {
                break;
            }
        }
        if (j == length) {
            out.append(text.substr(i, length));
        } else {
            out.append(kReplacement);
        }
        i += j;
    }
    return out;
}

bool isSpecialScheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// "file" and non-special schemes have no default, so a port on a non-special URL is kept whatever
// its number.
std::optional<std::uint16_t> defaultPort(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") {
        return 80;
    }
    if (scheme == "https" || scheme == "wss") {
        return 443;
    }
    if (scheme == "ftp") {
        return 21;
    }
    return std::nullopt;
}

// "%" is absent here because the host of a non-special URL is kept encoded and may carry escapes.
// The colon and the brackets are listed because an IPv6 literal has branched off in parseHost
// before this test runs.
bool isForbiddenHostCodePoint(char c) {
    switch (c) {
        case '\0':
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// Runs on a domain that has been percent-decoded once. A "%" left at that point came from a double
// escape, such as "%2541" decoding to "%41", and is refused rather than decoded again.
bool isForbiddenDomainCodePoint(char c) {
    auto b = static_cast<unsigned char>(c);
    return isForbiddenHostCodePoint(c) || b <= 0x1F || c == '%' || b == 0x7F;
}

// Accepts "C:" and, unless normalizedOnly is set, the older spelling "C|". The strict form suits
// stored path segments, where parseUrl has already turned "|" into ":".
bool isWindowsDriveLetter(std::string_view text, bool normalizedOnly = false) {
    return text.size() == 2 && isAsciiAlpha(text[0]) &&
           (text[1] == ':' || (!normalizedOnly && text[1] == '|'));
}

// The encoded spellings count because the path state leaves "%2e" as it is; without them "/%2e/"
// would stay in the path as an ordinary segment.
bool isSingleDot(std::string_view segment) {
    return segment == "." || segment == "%2e" || segment == "%2E";
}

bool isDoubleDot(std::string_view segment) {
    if (segment.size() == 2) {
        return segment == "..";
    }
    std::string lower;
    for (char c : segment) {
        lower.push_back(toLowerAscii(c));
    }
    return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// ---- hosts ----

// An IPv4 number: decimal, hexadecimal after "0x", octal after a leading "0". The value is
// capped so that huge numbers cannot overflow (they fail the range checks anyway).
std::optional<std::uint64_t> parseIpv4Number(std::string_view text) {
    // An empty part is no number, so "1..2" fails. It differs from a bare "0x", which has lost its
    // prefix further down and counts as 0.
    if (text.empty()) {
        return std::nullopt;
    }
    int radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        radix = 16;
    } else if (text.size() >= 2 && text[0] == '0') {
        // A lone "0" does not come here and stays decimal. "010" is read as octal and gives 8,
        // while "08" fails on the digit 8.
        text.remove_prefix(1);
        radix = 8;
    }
    if (text.empty()) {
        return 0;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        int digit = 0;
        if (radix == 16 && isAsciiHexDigit(c)) {
            digit = hexValue(c);
        } else if (radix == 10 && isAsciiDigit(c)) {
            digit = c - '0';
        } else if (radix == 8 && c >= '0' && c <= '7') {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        // The cap of 2^40 lies above the largest limit parseIpv4 compares with, 2^32, and
        // multiplying it by 16 still fits in 64 bits. Once reached it holds, so further digits
        // cannot bring the value back into range.
        value = std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + digit,
                                        std::uint64_t{1} << 40);
    }
    return value;
}

bool endsInANumber(std::string_view host) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = host.find('.', start);
        parts.push_back(host.substr(start, dot - start));
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    if (parts.back().empty()) {
        if (parts.size() == 1) {
            return false;
        }
        parts.pop_back();
    }
    std::string_view last = parts.back();
    // Plain digits count even when parseIpv4Number would refuse them. "a.08" therefore goes to
    // parseIpv4, which fails, instead of passing as a domain name.
    if (!last.empty() && std::all_of(last.begin(), last.end(), isAsciiDigit)) {
        return true;
    }
    return parseIpv4Number(last).has_value();
}

std::optional<std::string> parseIpv4(std::string_view host) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = host.find('.', start);
        parts.push_back(host.substr(start, dot - start));
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    if (parts.back().empty() && parts.size() > 1) {
        parts.pop_back();
    }
    if (parts.size() > 4) {
        return std::nullopt;
    }
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        std::optional<std::uint64_t> number = parseIpv4Number(part);
        if (!number) {
            return std::nullopt;
        }
        numbers.push_back(*number);
    }
    // Each part before the last stands for exactly one byte.
    for (size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) {
            return std::nullopt;
        }
    }
    // The last part covers 5 - n bytes when there are n parts: with four parts the limit is 2^8,
    // with two it is 2^24 and with one it is 2^32.
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) {
        return std::nullopt;
    }
    std::uint64_t address = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift > 0) {
            out.push_back('.');
        }
    }
    return out;
}

// Expects the text between the brackets and returns the compressed lower-case form with the
// brackets added. It fills eight 16-bit pieces from the left, notes where "::" stood, then moves
// the pieces after it to the right end.
std::optional<std::string> parseIpv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    int pieceIndex = 0;
    // The index of the first piece after "::", or -1 when none was seen. It also serves to refuse
    // a second "::", whose length would be ambiguous.
    int compress = -1;
    size_t p = 0;
    // Reading past the end gives NUL, which matches no address character, so the lookahead below
    // needs no separate bounds checks.
    auto at = [&](size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') {
            return std::nullopt;
        }
        p += 2;
        // The piece index advances as well, so "::" stands for at least one zero piece.
        compress = ++pieceIndex;
    }
    while (p < input.size()) {
        if (pieceIndex == 8) {
            return std::nullopt;
        }
        if (at(p) == ':') {
            if (compress != -1) {
                return std::nullopt;
            }
            ++p;
            compress = ++pieceIndex;
            continue;
        }
        int value = 0;
        int length = 0;
        while (length < 4 && p < input.size() && isAsciiHexDigit(at(p))) {
            value = value * 16 + hexValue(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.' && p < input.size()) {
            if (length == 0) {
                return std::nullopt;
            }
            // The digits just read as hexadecimal belong to a decimal IPv4 tail, so the pointer
            // goes back to read them again.
            p -= static_cast<size_t>(length);
            // The tail fills two pieces, so at most six may precede it.
            if (pieceIndex > 6) {
                return std::nullopt;
            }
            int numbersSeen = 0;
            while (p < input.size()) {
                int ipv4Piece = -1;
                if (numbersSeen > 0) {
                    if (at(p) == '.' && numbersSeen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (!isAsciiDigit(at(p)) || p >= input.size()) {
                    return std::nullopt;
                }
                while (p < input.size() && isAsciiDigit(at(p))) {
                    int number = at(p) - '0';
                    if (ipv4Piece == -1) {
                        // The value -1 means no digit yet, which lets the next branch tell a
                        // leading zero from a fresh number: "0" is accepted and "01" is refused.
                        ipv4Piece = number;
                    } else if (ipv4Piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4Piece = ipv4Piece * 10 + number;
                    }
                    if (ipv4Piece > 255) {
                        return std::nullopt;
                    }
                    ++p;
                }
                address[static_cast<size_t>(pieceIndex)] = static_cast<std::uint16_t>(
                    address[static_cast<size_t>(pieceIndex)] * 0x100 + ipv4Piece);
                ++numbersSeen;
                if (numbersSeen == 2 || numbersSeen == 4) {
                    ++pieceIndex;
                }
            }
            if (numbersSeen != 4) {
                return std::nullopt;
            }
            // The IPv4 tail has consumed the rest of the input, so the outer loop is done.
            break;
        } else if (at(p) == ':' && p < input.size()) {
            ++p;
            // A single colon must be followed by another piece or by the second colon of "::", so
            // "1:" is refused.
            if (p >= input.size()) {
                return std::nullopt;
            }
        } else if (p < input.size()) {
            return std::nullopt;
        }
        address[static_cast<size_t>(pieceIndex)] = static_cast<std::uint16_t>(value);
        ++pieceIndex;
    }
    // Moves the pieces after "::" to the end, last one first, leaving zeros in the gap. For "::1"
    // the 1 sits at index 1 with compress = 1 and swaps = 1, and is swapped with index 7.
    if (compress != -1) {
        int swaps = pieceIndex - compress;
        pieceIndex = 7;
        while (pieceIndex != 0 && swaps > 0) {
            std::swap(address[static_cast<size_t>(pieceIndex)],
                      address[static_cast<size_t>(compress + swaps - 1)]);
            --pieceIndex;
            --swaps;
        }
    } else if (pieceIndex != 8) {
        return std::nullopt;
    }

    // Serialise: the first longest run of two or more zero pieces becomes "::".
    int runStart = -1;
    int runLength = 0;
    for (int i = 0; i < 8;) {
        if (address[static_cast<size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[static_cast<size_t>(j)] == 0) {
            ++j;
        }
        // The strict comparison keeps the earlier of two equally long runs, and a single zero
        // piece is written out as "0".
        if (j - i > runLength && j - i >= 2) {
            runStart = i;
            runLength = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignoreZero = false;
    for (int i = 0; i < 8; ++i) {
        if (ignoreZero && address[static_cast<size_t>(i)] == 0) {
            continue;
        }
        ignoreZero = false;
        if (i == runStart) {
            // A run at the start needs both colons. Elsewhere the piece before it has already
            // written one, so "1:" plus ":" gives "1::".
            out += i == 0 ? "::" : ":";
            ignoreZero = true;
            continue;
        }
        std::uint16_t piece = address[static_cast<size_t>(i)];
        std::string hex;
        do {
            hex.insert(hex.begin(), kHex[piece & 0xF]);
            piece = static_cast<std::uint16_t>(piece >> 4);
        } while (piece != 0);
        out += hex;
        if (i != 7) {
            out.push_back(':');
        }
    }
    out.push_back(']');
    return out;
}

// The ASCII form of a domain. ASCII names without punycode labels are only lower-cased;
// others go through IDNA (UTS #46, non-transitional).
std::optional<std::string> domainToAscii(const std::string& domain) {
    bool ascii = std::all_of(domain.begin(), domain.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string lower;
    for (char c : domain) {
        lower.push_back(toLowerAscii(c));
    }
    // A name with an "xn--" label is plain ASCII but still goes through libidn2, so that its
    // encoded label is validated rather than accepted on its spelling.
    bool punycode = lower.starts_with("xn--") || lower.find(".xn--") != std::string::npos;
    if (ascii && !punycode) {
        return lower;
    }
    char* converted = nullptr;
    int rc = idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK || converted == nullptr) {
        // The string is allocated by the library and has to be released with idn2_free on both
        // paths; on success it is copied first.
        idn2_free(converted);
        return std::nullopt;
    }
    std::string result = converted;
    idn2_free(converted);
    if (result.empty()) {
        return std::nullopt;
    }
    return result;
}

// The argument special selects between two kinds of host: a domain or IPv4 address, decoded and
// normalised, or an opaque host, which keeps its case and its escapes. A bracketed IPv6 literal is
// handled the same way for both. An empty host is valid only when special is false.
std::optional<std::string> parseHost(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') {
            return std::nullopt;
        }
        return parseIpv6(input.substr(1, input.size() - 2));
    }
    if (!special) {
        for (char c : input) {
            if (isForbiddenHostCodePoint(c)) {
                return std::nullopt;
            }
        }
        return percentEncode(input, EncodeSet::C0Control);
    }
    // Decoding comes before every check, so the checks see the characters the escapes stand for:
    // "a%2Fb" turns into "a/b" and is refused for its slash.
    std::string decoded = percentDecode(input);
    if (utf8Repaired(decoded) != decoded) {
        return std::nullopt;  // U+FFFD is not allowed in a domain
    }
    std::optional<std::string> ascii = domainToAscii(decoded);
    if (!ascii || ascii->empty()) {
        return std::nullopt;
    }
    // The test runs on the ASCII form, so it also covers characters that the IDNA mapping
    // produced.
    for (char c : *ascii) {
        if (isForbiddenDomainCodePoint(c)) {
            return std::nullopt;
        }
    }
    if (endsInANumber(*ascii)) {
        return parseIpv4(*ascii);
    }
    return ascii;
}

// ---- the state machine ----

enum class State {
    // The states follow the order of the parts in a URL. In most of them the machine gathers
    // characters in a buffer and, on a delimiter, stores the part and moves on.
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// The character seen at the end of the input. It equals none of the delimiters, so a test such as
// c == '/' is false there without asking for eof.
constexpr char kEof = '\0';

}  // namespace

bool Url::isSpecial() const {
    return isSpecialScheme(scheme);
}

std::string Url::href() const {
    std::string out = scheme;
    out.push_back(':');
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) {
                out.push_back(':');
                out += password;
            }
            out.push_back('@');
        }
        out += *host;
        if (port) {
            out.push_back(':');
            out += std::to_string(*port);
        }
    }
    if (hasOpaquePath) {
        out += opaquePath;
    } else {
        // Without a host, a path starting with an empty segment would read as "//" and its next
        // segment as a host. For the segments "" and "b" of scheme "a" the output is "a:/.//b",
        // which parses back to the same segments.
        if (!host && pathSegments.size() > 1 && pathSegments.front().empty()) {
            out += "/.";
        }
        for (const std::string& segment : pathSegments) {
            out.push_back('/');
            out += segment;
        }
    }
    if (query) {
        out.push_back('?');
        out += *query;
    }
    if (fragment) {
        out.push_back('#');
        out += *fragment;
    }
    return out;
}

// Reads an absolute URL one byte at a time. A state that meets a character belonging to the next
// one switches state and steps p back, so the loop's increment lands on that character again. With
// no base URL to resolve against, relative text such as "/a" is refused.
std::optional<Url> parseUrl(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) {
        raw.remove_prefix(1);
    }
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) {
        raw.remove_suffix(1);
    }
    std::string input;
    input.reserve(raw.size());
    for (char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r') {
            input.push_back(c);
        }
    }
    // The state machine marks the end with NUL, so a NUL inside is refused up front.
    if (input.find('\0') != std::string::npos) {
        return std::nullopt;
    }

    Url url;
    State state = State::SchemeStart;
    std::string buffer;
    bool atSignSeen = false;
    bool insideBrackets = false;
    bool passwordTokenSeen = false;
    // The pointer is signed: a state may step back one before the position it was given.
    const long n = static_cast<long>(input.size());

    // The loop has no bound of its own because the position n, just past the last character, is
    // also handed to the states: that is where the last part is stored.
    for (long p = 0;; ++p) {
        const char c = p < n ? input[static_cast<size_t>(p)] : kEof;
        const bool eof = p >= n;
        auto remaining = [&]() -> std::string_view {
            return p + 1 <= n ? std::string_view(input).substr(static_cast<size_t>(p + 1))
                              : std::string_view();
        };
        // False until the scheme has been stored. For special schemes "\" counts as "/" in the
        // states below.
        const bool special = url.isSpecial();

        switch (state) {
            case State::SchemeStart:
                if (!eof && isAsciiAlpha(c)) {
                    buffer.push_back(toLowerAscii(c));
                    state = State::Scheme;
                } else {
                    return std::nullopt;  // no scheme, and no base URL to lean on
                }
                break;

            case State::Scheme:
                if (!eof && (isAsciiAlphanumeric(c) || c == '+' || c == '-' || c == '.')) {
                    buffer.push_back(toLowerAscii(c));
                } else if (c == ':' && !eof) {
                    url.scheme = std::move(buffer);
                    // A moved-from string has an unspecified value, and the next state needs an
                    // empty buffer.
                    buffer.clear();
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (url.isSpecial()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining().starts_with("/")) {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        url.hasOpaquePath = true;
                        state = State::OpaquePath;
                    }
                } else {
                    return std::nullopt;
                }
                break;

            case State::SpecialAuthoritySlashes:
                if (c == '/' && remaining().starts_with("/")) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    --p;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (eof || (c != '/' && c != '\\')) {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/' && !eof) {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::Authority:
                if (c == '@' && !eof) {
                    if (atSignSeen) {
                        buffer = "%40" + buffer;
                    }
                    atSignSeen = true;
                    for (char b : buffer) {
                        // The first colon separates name and password and is dropped; later ones
                        // are encoded. "u:p:q@" gives the name "u" and the password "p%3Aq".
                        if (b == ':' && !passwordTokenSeen) {
                            passwordTokenSeen = true;
                            continue;
                        }
                        appendEncoded(passwordTokenSeen ? url.password : url.username,
                                      static_cast<unsigned char>(b), EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (atSignSeen && buffer.empty()) {
                        return std::nullopt;
                    }
                    // The buffered text was the host and port, not credentials. The pointer goes
                    // back to its first character so the host state can read it; this relies on
                    // the buffer holding exactly the input characters since the last "@".
                    p -= static_cast<long>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer.push_back(c);
                }
                break;

            case State::Host:
                // A colon between brackets belongs to an IPv6 address and does not start a port.
                if (c == ':' && !eof && !insideBrackets) {
                    if (buffer.empty()) {
                        return std::nullopt;
                    }
                    std::optional<std::string> host = parseHost(buffer, special);
                    if (!host) {
                        return std::nullopt;
                    }
                    url.host = std::move(host);
                    buffer.clear();
                    state = State::Port;
                } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    --p;
                    if (special && buffer.empty()) {
                        return std::nullopt;
                    }
                    std::optional<std::string> host = parseHost(buffer, special);
                    if (!host) {
                        return std::nullopt;
                    }
                    url.host = std::move(host);
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') {
                        insideBrackets = true;
                    } else if (c == ']') {
                        insideBrackets = false;
                    }
                    buffer.push_back(c);
                }
                break;

            case State::Port:
                if (!eof && isAsciiDigit(c)) {
                    buffer.push_back(c);
                } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (!buffer.empty()) {
                        std::uint64_t port = 0;
                        for (char d : buffer) {
                            // The cap of 2^20 is above 65535, so an overlong number stays out of
                            // range instead of wrapping round to a valid port.
                            port = std::min<std::uint64_t>(port * 10 + (d - '0'), 1u << 20);
                        }
                        if (port > 65535) {
                            return std::nullopt;
                        }
                        if (defaultPort(url.scheme) == port) {
                            url.port.reset();
                        } else {
                            url.port = static_cast<std::uint16_t>(port);
                        }
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return std::nullopt;
                }
                break;

            case State::File:
                url.host = "";
                if (!eof && (c == '/' || c == '\\')) {
                    state = State::FileSlash;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileSlash:
                if (!eof && (c == '/' || c == '\\')) {
                    state = State::FileHost;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileHost:
                if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (isWindowsDriveLetter(buffer)) {
                        // The drive letter is the first path segment; the buffer is kept.
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url.host = "";
                        state = State::PathStart;
                    } else {
                        std::optional<std::string> host = parseHost(buffer, true);
                        if (!host) {
                            return std::nullopt;
                        }
                        url.host = *host == "localhost" ? "" : std::move(*host);
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer.push_back(c);
                }
                break;

            case State::PathStart:
                if (special) {
                    state = State::Path;
                    if (eof || (c != '/' && c != '\\')) {
                        --p;
                    }
                } else if (c == '?' && !eof) {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#' && !eof) {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (!eof) {
                    state = State::Path;
                    if (c != '/') {
                        --p;
                    }
                }
                break;

            case State::Path: {
                // Segments are stored without their slashes, so this also tells the dot handling
                // below whether another segment follows.
                bool slash = !eof && (c == '/' || (special && c == '\\'));
                if (eof || slash || c == '?' || c == '#') {
                    if (isDoubleDot(buffer)) {
                        if (!url.pathSegments.empty() &&
                            !(url.scheme == "file" && url.pathSegments.size() == 1 &&
                              isWindowsDriveLetter(url.pathSegments.front(), true))) {
                            url.pathSegments.pop_back();
                        }
                        if (!slash) {
                            // A dot segment at the end leaves a directory, so an empty segment is
                            // added for the final slash: "/a/.." gives "/" and "/a/." gives "/a/".
                            url.pathSegments.emplace_back();
                        }
                    } else if (isSingleDot(buffer)) {
                        if (!slash) {
                            url.pathSegments.emplace_back();
                        }
                    } else {
                        if (url.scheme == "file" && url.pathSegments.empty() &&
                            isWindowsDriveLetter(buffer)) {
                            // The first segment "C|" of a file path is stored as "C:", the form
                            // the test for ".." recognises.
                            buffer[1] = ':';
                        }
                        // Empty segments are kept, so "/a//b" has the three segments "a", "" and
                        // "b".
                        url.pathSegments.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?' && !eof) {
                        url.query = "";
                        state = State::Query;
                    } else if (c == '#' && !eof) {
                        url.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    appendEncoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
                }
                break;
            }

            case State::OpaquePath:
                if (c == '?' && !eof) {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#' && !eof) {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (!eof) {
                    // An opaque path, as in "mailto:x", is not split or freed of dots, and spaces
                    // inside it stay bare.
                    appendEncoded(url.opaquePath, static_cast<unsigned char>(c),
                                  EncodeSet::C0Control);
                }
                break;

            case State::Query:
                // The query is gathered raw and encoded in one go at its end. The single quote is
                // the one difference between the sets: it becomes "%27" for special schemes and
                // stays otherwise.
                if (eof || c == '#') {
                    *url.query +=
                        percentEncode(buffer, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
                    buffer.clear();
                    if (!eof) {
                        url.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    buffer.push_back(c);
                }
                break;

            case State::Fragment:
                if (!eof) {
                    // A further "#" is ordinary text here and is not encoded.
                    appendEncoded(*url.fragment, static_cast<unsigned char>(c),
                                  EncodeSet::Fragment);
                }
                break;
        }
        // Every state has seen the end once the pointer rests on it after a run.
        if (p >= n) {
            break;
        }
    }
    return url;
}

// Expects a query without its leading "?". Empty sequences are skipped and a missing "=" gives an
// empty value, so "a=1&&b" yields ("a", "1") and ("b", ""). Duplicate names are kept in order.
SearchParams SearchParams::parse(std::string_view query) {
    SearchParams params;
    size_t start = 0;
    while (start <= query.size()) {
        size_t amp = query.find('&', start);
        std::string_view sequence = query.substr(
            start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!sequence.empty()) {
            // Only the first "=" splits, so "a=b=c" has the value "b=c".
            size_t equals = sequence.find('=');
            std::string name(sequence.substr(0, equals));
            std::string value(equals == std::string_view::npos ? std::string_view()
                                                               : sequence.substr(equals + 1));
            // This has to happen before decoding: "+" means a space, while "%2B" must come out as
            // a real plus.
            std::replace(name.begin(), name.end(), '+', ' ');
            std::replace(value.begin(), value.end(), '+', ' ');
            params.m_pairs.emplace_back(utf8Repaired(percentDecode(name)),
                                        utf8Repaired(percentDecode(value)));
        }
        if (amp == std::string_view::npos) {
            break;
        }
        start = amp + 1;
    }
    return params;
}

// The name ends up with exactly one pair. It takes the place of the first existing one, later
// duplicates go, and a new name is appended. Setting "a" to "9" in "a=1&b=2&a=3" gives "a=9&b=2".
void SearchParams::set(std::string_view name, std::string_view value) {
    auto first = std::find_if(m_pairs.begin(), m_pairs.end(),
                              [&](const auto& pair) { return pair.first == name; });
    if (first == m_pairs.end()) {
        m_pairs.emplace_back(std::string(name), std::string(value));
        return;
    }
    first->second = std::string(value);
    auto keep = first + 1;
    m_pairs.erase(
        std::remove_if(keep, m_pairs.end(), [&](const auto& pair) { return pair.first == name; }),
        m_pairs.end());
}

std::string SearchParams::toString() const {
    auto encode = [](std::string_view text, std::string& out) {
        // Values passed to set may hold ill-formed bytes, so they are repaired before encoding;
        // parse has already done this for its own pairs.
        for (char c : utf8Repaired(text)) {
            if (c == ' ') {
                out.push_back('+');
            } else {
                appendEncoded(out, static_cast<unsigned char>(c), EncodeSet::Form);
            }
        }
    };
    std::string out;
    for (const auto& [name, value] : m_pairs) {
        // Each pair writes at least "=", so a non-empty output means that a pair came before, even
        // one with an empty name and value.
        if (!out.empty()) {
            out.push_back('&');
        }
        encode(name, out);
        out.push_back('=');
        encode(value, out);
    }
    return out;
}

// The whole query is rewritten, not just the given names, so pairs that were already there may
// change spelling: "b" becomes "b=" and "%20" becomes "+". When params repeats a name, the last
// value wins.
void setQueryParameters(Url& url, const std::vector<std::pair<std::string, std::string>>& params) {
    SearchParams search = SearchParams::parse(url.query.value_or(""));
    for (const auto& [name, value] : params) {
        search.set(name, value);
    }
    std::string serialized = search.toString();
    // With no pairs left the query becomes absent rather than empty, so href writes no lone "?".
    if (serialized.empty()) {
        url.query.reset();
    } else {
        url.query = std::move(serialized);
    }
}

}  // namespace kl
