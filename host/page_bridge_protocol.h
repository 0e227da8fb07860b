#pragma once

// What the two ends of the page channel agree on: the hub's own process (host/page_channel.h)
// and the page bridge, the module WebKit loads into the web process of the hub's view
// (host/page_bridge/page_bridge.cpp). Header-only: the module links nothing of the hub.
//
// The ends talk in WebKit's user messages, one string parameter each:
//   kToHostMessage  page → host, the JSON text the page dispatched as 'kitelane:send';
//   kToPageMessage  host → page, dispatched on the page's document as 'kitelane:receive'.
// Only the top frame of a page of the interface origin takes part, and both ends check it.

#include <string_view>

namespace kl::host {

inline constexpr char kInterfaceOrigin[] = "kitelane://app";

// Whether `uri` is a page or file of the interface origin (scheme kitelane, host app, no
// user or port).
inline bool isInterfaceUri(std::string_view uri) {
    constexpr std::string_view kPrefix = "kitelane://app/";
    return uri == kInterfaceOrigin || uri.substr(0, kPrefix.size()) == kPrefix;
}

inline constexpr char kToHostMessage[] = "kitelane:send";
inline constexpr char kToPageMessage[] = "kitelane:receive";

// The module's file, in the folder WebKit is told to load web process modules from.
inline constexpr char kPageBridgeModule[] = "libkitelane-page-bridge.so";

}  // namespace kl::host
