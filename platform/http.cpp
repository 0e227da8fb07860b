/*
 * Small helpers for the HTTP types: header names compared without regard to case, the lookup of a
 * response header built on that comparison, and fixed texts for the error kinds.
 */
#include "platform/http.h"

#include <algorithm>
#include <cctype>

namespace kl {

bool httpHeaderNameEquals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // tolower is undefined for negative values other than EOF, and a plain char may be
        // negative; the cast brings bytes from 0x80 up into range.
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
    for (const HttpHeader& h : headers) {
        if (httpHeaderNameEquals(h.name, name)) {
            return h.value;
        }
    }
    return std::nullopt;
}

std::string_view httpErrorKindName(HttpErrorKind kind) {
    switch (kind) {
        case HttpErrorKind::NoResponse:
            return "no-response";
        case HttpErrorKind::BodyInterrupted:
            return "body-interrupted";
        case HttpErrorKind::BodyTooLarge:
            return "body-too-large";
        case HttpErrorKind::Aborted:
            return "aborted";
    }
    return "unknown";
}

}  // namespace kl
