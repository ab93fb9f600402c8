/*
 * Gives GoogleTest, which finds PrintTo through the argument's namespace, readable text for an
 * update state; the states are tried in turn, and whatever matches none prints as failed.
 */
#include "app/support/UpdateStatePrinting.h"

namespace orvo {

void PrintTo(const UpdateState& state, std::ostream* os) {
    if (const auto* a = state.as<UpdateState::Available>()) {
        *os << "available(" << a->notice.version << ", " << a->notice.page << ")";
    } else if (state.as<UpdateState::Idle>()) {
        *os << "idle";
    } else if (state.as<UpdateState::Checking>()) {
        *os << "checking";
    } else if (state.as<UpdateState::UpToDate>()) {
        *os << "upToDate";
    } else {
        *os << "failed";
    }
}

}  // namespace orvo
