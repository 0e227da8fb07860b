#pragma once

// The ports of a HubApp that a test drives by hand: the manual loop is both loop and clock,
// work runs inline on the test's thread, and there is no host, protected storage or network.
// The default configuration is used and warnings are dropped. Set further ports (http, say) on
// the answer before building the app.

#include <filesystem>
#include <string_view>
#include <utility>

#include "app/hub_app.h"
#include "platform/manual_loop.h"
#include "platform/random.h"
#include "platform/worker.h"

namespace kl::testing {

// Every argument must outlive the app built from the answer.
inline HubPorts manualHubPorts(ManualLoop& loop, Random& random, KeyValueStore& keyValues,
                               InlineWorker& worker, std::filesystem::path dataFolder) {
    HubPorts ports{loop,
                   loop,
                   random,
                   nullptr,
                   &keyValues,
                   nullptr,
                   makeHubConfig({}),
                   [](std::string_view, std::string_view) {}};
    ports.worker = &worker;
    ports.dataFolder = std::move(dataFolder);
    return ports;
}

}  // namespace kl::testing
