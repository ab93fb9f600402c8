#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace orvo {

// Keeps one observer subscribed; destroying or cancelling it unsubscribes. Safe to outlive the
// list it came from.
class Observation {
public:
    Observation() = default;
    explicit Observation(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Observation(const Observation&) = delete;
    Observation& operator=(const Observation&) = delete;
    Observation(Observation&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
    Observation& operator=(Observation&& other) noexcept {
        if (this != &other) {
            cancel();
            cancel_ = std::exchange(other.cancel_, {});
        }
        return *this;
    }
    ~Observation() { cancel(); }

    void cancel() {
        if (auto c = std::exchange(cancel_, {})) c();
    }

private:
    std::function<void()> cancel_;
};

// Observers notified synchronously, in subscription order. An observer may subscribe or cancel
// others (or itself) while being notified: a cancelled observer is not called any more, one added
// during a notification is called from the next one on.
template <typename... Args>
class ObserverList {
public:
    using Observer = std::function<void(const Args&...)>;

    ObserverList() = default;
    ObserverList(const ObserverList&) = delete;
    ObserverList& operator=(const ObserverList&) = delete;

    [[nodiscard]] Observation observe(Observer observer) {
        auto id = state_->nextId++;
        state_->slots.push_back({id, std::make_shared<Observer>(std::move(observer))});
        std::weak_ptr<State> weak = state_;
        return Observation([weak, id] {
            if (auto state = weak.lock())
                std::erase_if(state->slots, [id](const Slot& s) { return s.id == id; });
        });
    }

    void send(const Args&... args) const {
        // Hold the state and each observer, so cancellations during the calls are harmless; walk by
        // id because the slots may change under us.
        auto state = state_;
        auto last = state->nextId;
        std::uint64_t after = 0;
        for (;;) {
            auto it = std::upper_bound(state->slots.begin(), state->slots.end(), after,
                                       [](std::uint64_t id, const Slot& s) { return id < s.id; });
            if (it == state->slots.end() || it->id >= last) break;
            auto observer = it->observer;
            after = it->id;
            (*observer)(args...);
        }
    }

    std::size_t count() const { return state_->slots.size(); }

private:
    struct Slot {
        std::uint64_t id;
        std::shared_ptr<Observer> observer;
    };
    struct State {
        std::vector<Slot> slots;
        std::uint64_t nextId = 1;
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// An object's change signal: fired just before any observable property is assigned.
using ChangeSignal = ObserverList<>;

}  // namespace orvo
