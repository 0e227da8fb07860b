#pragma once

// URLs as web browsers read them: the URL parser of the WHATWG URL standard for absolute
// URLs (there is no base URL to resolve against), its serialiser, and the query
// parameters of URLSearchParams.
//
// Parsing normalises what browsers normalise: the scheme and the host of special schemes
// (http, https, ws, wss, ftp, file) in lower case, international domain names in their
// ASCII form, IPv4 hosts in any of their legacy spellings written as four decimal numbers,
// IPv6 hosts compressed, default ports dropped, "." and ".." path segments resolved, "\"
// read as "/" in special URLs, and characters outside each component's allowed set
// percent-encoded. Input is UTF-8.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kl {

struct Url {
    std::string scheme;
    std::string username;
    std::string password;
    // Serialised host ("example.com", "127.0.0.1", "[::1]", or "" for file URLs); absent for
    // URLs without an authority such as "mailto:x".
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    // A URL such as "mailto:x" has one opaque path text instead of segments.
    bool hasOpaquePath = false;
    std::string opaquePath;
    std::vector<std::string> pathSegments;
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    bool isSpecial() const;

    // The serialised URL (what a browser calls href).
    std::string href() const;
};

// The URL that `input` denotes, or nullopt when it is not a valid absolute URL.
[[nodiscard]] std::optional<Url> parseUrl(std::string_view input);

// An ordered list of name/value pairs read from and written as
// application/x-www-form-urlencoded text.
class SearchParams {
public:
    // Reads "a=1&b=x+y&c" (a leading "?" is not expected): pairs split at "&", empty ones
    // skipped, name and value split at the first "=", "+" read as a space, percent escapes
    // decoded, bytes that are not UTF-8 replaced by U+FFFD.
    [[nodiscard]] static SearchParams parse(std::string_view query);

    // Gives the first pair named `name` the value and removes the other pairs of that name,
    // or appends the pair when there is none.
    void set(std::string_view name, std::string_view value);

    // "a=1&b=x+y&c=": every byte but ASCII letters, digits and "*-._" percent-encoded, a
    // space written as "+".
    [[nodiscard]] std::string toString() const;

    const std::vector<std::pair<std::string, std::string>>& pairs() const { return m_pairs; }

private:
    std::vector<std::pair<std::string, std::string>> m_pairs;
};

// Sets query parameters the way url.searchParams.set() does: the query is re-serialised
// from its parsed pairs with each of `params` set in turn.
void setQueryParameters(Url& url, const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace kl
