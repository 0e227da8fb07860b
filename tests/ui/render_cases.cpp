// Prints random diff cases for the page script's half of the diff property test: for each
// pair of trees, the first as HTML (as a whole frame sends it), the patch from the first to
// the second, and the second as a node description.
//
//   ui_render_cases [count] [seed]

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/json.h"
#include "tests/ui/random_tree.h"
#include "ui/render/html.h"
#include "ui/render/patch.h"

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 300;
    std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 7;
    kl::ui::testing::TreeGenerator gen(seed);
    kl::Json cases = kl::Json::array();
    for (int i = 0; i < count; ++i) {
        kl::ui::Element a = gen.tree();
        kl::ui::Element b = i % 4 == 0 ? gen.tree() : gen.mutate(a);
        kl::Json item = kl::Json::object();
        item["before"] = kl::ui::toHtml(a);
        item["ops"] = kl::ui::patchToJson(kl::ui::diff(a, b));
        item["after"] = kl::ui::nodeToJson(b);
        cases.push_back(std::move(item));
    }
    std::cout << kl::toJsonText(kl::Json{{"seed", seed}, {"cases", cases}}) << '\n';
    return 0;
}
