// Location fragments: every text reads as a route, and a route's fragment reads back as the
// same route.

#include "app/route.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kl;
    Route route = routeFromFragment(fuzz::textOf(data, size));
    fuzz::require(route.name == RouteName::toolDetail || route.toolId.empty(),
                  "a tool id outside the detail view");
    std::string fragment = fragmentOf(route);
    fuzz::require(routeFromFragment(fragment) == route, "a route's fragment reads differently");
    fuzz::require(routeFromFragment("#" + fragment) == route, "the leading # changes the route");
    return 0;
}
