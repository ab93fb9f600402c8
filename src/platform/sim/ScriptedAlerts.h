#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/Alerts.h"

namespace orvo::sim {

// One alert as it was shown.
struct AlertRecord {
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;
    bool operator==(const AlertRecord&) const = default;
};

// Answers alerts from a script instead of a user, and keeps every alert shown. An alert with no
// scripted answer left gets the first button, as when the user presses Return.
class ScriptedAlerts : public Alerts {
public:
    using Answer = std::function<std::size_t(const AlertRecord&)>;

    std::size_t runModal(std::string_view message, std::string_view informative,
                         std::span<const std::string> buttons) override;

    // The next unanswered alert chooses this button.
    void answer(std::size_t buttonIndex) {
        answers_.push_back([buttonIndex](const AlertRecord&) { return buttonIndex; });
    }
    // The next unanswered alert is answered by this function, which runs while the alert is open
    // (as the user's actions would) and returns the chosen button.
    void answer(Answer answer) { answers_.push_back(std::move(answer)); }

    const std::vector<AlertRecord>& shown() const { return shown_; }
    std::size_t unusedAnswers() const { return answers_.size(); }

private:
    std::vector<AlertRecord> shown_;
    std::deque<Answer> answers_;
};

}  // namespace orvo::sim
