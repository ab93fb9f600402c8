#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/NotificationBus.h"
#include "platform/RunLoop.h"

namespace orvo::sim {

// A session-wide notification centre in one process: a test posts a name as another program
// would, and the observers hear of it on the next turn of the run loop.
class SimNotificationBus : public NotificationBus {
public:
    explicit SimNotificationBus(RunLoop& runLoop) : runLoop_(runLoop) {}
    SimNotificationBus(const SimNotificationBus&) = delete;
    SimNotificationBus& operator=(const SimNotificationBus&) = delete;

    Token observe(std::string name, std::function<void()> handler) override {
        const Token token = next_++;
        observers_.emplace(token, Observer{std::move(name), std::move(handler)});
        return token;
    }
    void removeObserver(Token token) override { observers_.erase(token); }

    // Delivers the notification to the observers of the name that are still there on the next turn.
    void post(std::string name) {
        runLoop_.post(lifetime_.guard([this, name = std::move(name)] {
            std::vector<Token> tokens;
            for (const auto& [token, observer] : observers_) {
                if (observer.name == name) tokens.push_back(token);
            }
            for (Token token : tokens) {
                // A handler may remove observers, itself included.
                if (auto it = observers_.find(token); it != observers_.end()) {
                    auto handler = it->second.handler;
                    handler();
                }
            }
        }));
    }

    std::size_t observerCount(const std::string& name) const {
        std::size_t count = 0;
        for (const auto& [token, observer] : observers_) count += observer.name == name ? 1 : 0;
        return count;
    }

private:
    struct Observer {
        std::string name;
        std::function<void()> handler;
    };

    RunLoop& runLoop_;
    std::map<Token, Observer> observers_;
    Token next_ = 1;
    Lifetime lifetime_;
};

}  // namespace orvo::sim
