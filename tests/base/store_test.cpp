/*
 * Exercises a state holder that is changed through updater functions and tells its observers the
 * state before and after each update. Updates run one at a time: one requested during a delivery
 * waits until the observers have heard the current one. A throwing observer passes its exception
 * to the caller of update, but the new state stays and later updates still work.
 */
#include "base/store.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kl {
namespace {

struct Counter {
    int value = 0;
    std::string label;
    bool operator==(const Counter&) const = default;
};

TEST(Store, AppliesUpdatersToTheCurrentStateAndNotifiesWithBeforeAndAfter) {
    Store<Counter> store(Counter{});
    std::vector<std::pair<int, int>> seen;
    store.observe([&](const Counter& before, const Counter& after) {
        seen.emplace_back(before.value, after.value);
    });
    store.update([](const Counter& c) { return Counter{c.value + 1, c.label}; });
    store.update([](const Counter& c) { return Counter{c.value * 10, c.label}; });
    EXPECT_EQ(store.state().value, 10);
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 1}, {1, 10}}));
}

TEST(Store, UpdatesMadeByObserversAreAppliedAfterTheCurrentDelivery) {
    Store<Counter> store(Counter{});
    std::vector<std::string> log;
    store.observe([&](const Counter&, const Counter& after) {
        log.push_back("first saw " + std::to_string(after.value));
        // The guard ends the chain: the nested update brings the value to 2, which does not match
        // again. Applied at once instead of queued, it would let the second observer hear 2 before
        // 1.
        if (after.value == 1) {
            store.update([](const Counter& c) { return Counter{c.value + 1, c.label}; });
        }
    });
    store.observe([&](const Counter&, const Counter& after) {
        log.push_back("second saw " + std::to_string(after.value));
    });
    store.update([](const Counter& c) { return Counter{c.value + 1, c.label}; });
    EXPECT_EQ(log, (std::vector<std::string>{"first saw 1", "second saw 1", "first saw 2",
                                             "second saw 2"}));
}

TEST(Store, UnobservedObserversStopHearing) {
    Store<Counter> store(Counter{});
    int calls = 0;
    auto id = store.observe([&](const Counter&, const Counter&) { ++calls; });
    // Returning the state unchanged still counts as an update and is delivered, which is why one
    // call is expected here.
    store.update([](const Counter& c) { return c; });
    store.unobserve(id);
    store.update([](const Counter& c) { return c; });
    EXPECT_EQ(calls, 1);
}

TEST(Store, UpdateMemberChangesOnlyThatMember) {
    Store<Counter> store(Counter{3, "kept"});
    store.update(updateMember(&Counter::value, [](int v) { return v + 4; }));
    EXPECT_EQ(store.state(), (Counter{7, "kept"}));
}

}  // namespace
}  // namespace kl

namespace kl {
namespace {

TEST(Store, KeepsDeliveringAfterAnObserverFailed) {
    Store<Counter> store(Counter{});
    bool failNext = true;
    store.observe([&](const Counter&, const Counter&) {
        // exchange clears the flag before the throw, so only the first delivery fails.
        if (std::exchange(failNext, false)) {
            throw std::runtime_error("observer failed");
        }
    });
    EXPECT_THROW(store.update([](const Counter& c) {
        return Counter{c.value + 1, c.label};
    }),
                 std::runtime_error);
    store.update([](const Counter& c) { return Counter{c.value + 1, c.label}; });
    // 2 proves that the first increment survived its observer's exception.
    EXPECT_EQ(store.state().value, 2);
}

}  // namespace
}  // namespace kl
