#pragma once

// The origin the interface is served from. Every interface file lives under one fixed
// origin, kitelane://app, so the web view's per-origin storage stays the same from run to
// run. A path that names no file answers a plain 404.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/page_bridge_protocol.h"
#include "platform/preview_resources.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace kl::host {

// kInterfaceOrigin and isInterfaceUri are in host/page_bridge_protocol.h, which the web
// process's end of the page channel shares.
inline constexpr char kInterfaceScheme[] = "kitelane";
inline constexpr char kInterfaceEntryUrl[] = "kitelane://app/index.html";

struct ServedFile {
    std::string contentType;
    std::string body;
    // Sent as the Content-Security-Policy header when not empty.
    std::string contentSecurityPolicy = {};
};

// The policy of a 404 answer: it may load nothing.
inline constexpr char kNotFoundPolicy[] = "default-src 'none'; frame-ancestors 'none'";

// Answers the file for an absolute path of the interface origin, or nullopt for a 404.
using AssetLookup = std::function<std::optional<ServedFile>(std::string_view path)>;

// The files built into the executable, decompressed on request, each with the interface's
// Content-Security-Policy (embeddedPagePolicy). "/" stands for "/index.html".
AssetLookup embeddedAssets();

// `assets`, with the images kept in `previews` answered under "/previews/<key>" (see
// previewUrl), with the interface's policy too. `previews` must outlive the lookup.
AssetLookup withPreviews(AssetLookup assets, const MemoryPreviewResources& previews);

// Serves the kitelane scheme of `context` from `assets` and marks it as a secure scheme, so
// that its pages are secure contexts with their own storage.
void registerInterfaceScheme(WebKitWebContext* context, AssetLookup assets);

}  // namespace kl::host
