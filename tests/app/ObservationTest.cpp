/*
 * Pins down the lifetime rules between an ObserverList and the Observation that observe returns:
 * send calls a callback until its Observation is cancelled or destroyed. The harder cases change
 * the list, or destroy it, from inside a callback while send is still running.
 */
#include "OrvoReceiver/Observation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace orvo;
using ::testing::ElementsAre;

namespace {

TEST(ObserverList, NotifiesInSubscriptionOrderUntilTheObservationEnds) {
    ObserverList<int> list;
    std::vector<std::string> heard;
    auto a = list.observe([&](int v) { heard.push_back("a" + std::to_string(v)); });
    std::optional<Observation> b = list.observe([&](int v) { heard.push_back("b" + std::to_string(v)); });
    list.send(1);
    b.reset();
    list.send(2);
    // The subscription moves with the handle, so "a3" is still heard and cancelling the new handle
    // ends it.
    Observation moved = std::move(a);
    list.send(3);
    moved.cancel();
    list.send(4);
    EXPECT_THAT(heard, ElementsAre("a1", "b1", "a2", "a3"));
    EXPECT_EQ(list.count(), 0u);
}

TEST(ObserverList, ObserversMayCancelAndSubscribeWhileBeingNotified) {
    ObserverList<> list;
    std::vector<std::string> heard;
    Observation second, third, late;
    bool subscribed = false;
    auto first = list.observe([&] {
        heard.push_back("first");
        second.cancel();  // not called in this round any more
        // Subscribes once only, in the first round. The newcomer is not called in the round that
        // added it, so "late" first appears after the second send.
        if (!std::exchange(subscribed, true)) late = list.observe([&] { heard.push_back("late"); });
    });
    second = list.observe([&] { heard.push_back("second"); });
    third = list.observe([&] {
        heard.push_back("third");
        third.cancel();  // itself, while running
    });
    list.send();
    EXPECT_THAT(heard, ElementsAre("first", "third"));
    heard.clear();
    list.send();
    EXPECT_THAT(heard, ElementsAre("first", "late"));
}

TEST(ObserverList, AnObservationMayOutliveItsList) {
    Observation kept;
    {
        ObserverList<> list;
        kept = list.observe([] {});
    }
    kept.cancel();  // nothing left to unsubscribe from; must not touch freed memory
}

TEST(ObserverList, AnObserverMayDestroyTheListItIsNotifiedBy) {
    auto list = std::make_unique<ObserverList<>>();
    int calls = 0;
    auto first = list->observe([&] {
        ++calls;
        // Destroys the list while its own send is on the stack; the second observer must still be
        // reached.
        list.reset();
    });
    auto second = list->observe([&] { ++calls; });
    list->send();
    EXPECT_EQ(calls, 2);  // the round in progress completes
}

}  // namespace
