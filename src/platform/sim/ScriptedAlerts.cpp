#include "platform/sim/ScriptedAlerts.h"

namespace orvo::sim {

std::size_t ScriptedAlerts::runModal(std::string_view message, std::string_view informative,
                                     std::span<const std::string> buttons) {
    AlertRecord record{std::string(message), std::string(informative), {buttons.begin(), buttons.end()}};
    shown_.push_back(record);
    if (answers_.empty()) return 0;
    // Taken off the script before it runs, so an answer that opens another alert gets the next one.
    Answer answer = std::move(answers_.front());
    answers_.pop_front();
    return answer(record);
}

}  // namespace orvo::sim
