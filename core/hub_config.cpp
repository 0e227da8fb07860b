/*
 * Turns the values set at build time into the HubConfig the hub runs with, trimming the white
 * space around them and putting a fallback in place of an empty channel, account address or
 * manifest address.
 */
#include "core/hub_config.h"

namespace kl {

namespace {

std::string suppliedOr(std::string_view value, std::string_view fallback) {
    std::string_view trimmed = trimWhiteSpace(value);
    return std::string(trimmed.empty() ? fallback : trimmed);
}

}  // namespace

std::string_view trimWhiteSpace(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    std::size_t last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

HubConfig makeHubConfig(const HubBuildValues& values) {
    HubConfig config;
    config.releaseChannel = suppliedOr(values.releaseChannel, kFallbackReleaseChannel);
    config.remoteAuthorizationBaseUrl = suppliedOr(values.accountBaseUrl, kFallbackAccountBaseUrl);
    config.remoteManifestUrl = suppliedOr(values.manifestUrl, kFallbackManifestUrl);
    // No fallback here: an empty key stays empty, and checkPackageSignature answers that by
    // refusing the package.
    config.trustedSignaturePublicKeyPem = std::string(trimWhiteSpace(values.trustedPublicKeyPem));
    // The match is exact, case included, so an empty value or "Required" gives WhenOffered.
    config.catalogueSignaturePolicy = trimWhiteSpace(values.catalogueSignature) == "required"
                                          ? CatalogueSignaturePolicy::Required
                                          : CatalogueSignaturePolicy::WhenOffered;
    return config;
}

HubConfig builtHubConfig() {
    return makeHubConfig(builtHubValues());
}

}  // namespace kl
