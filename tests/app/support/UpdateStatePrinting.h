#pragma once

#include <ostream>

#include "OrvoReceiver/UpdateState.h"

namespace orvo {

// Readable update states in test failures, e.g. "available(2.1.0, https://…)" or "checking".
void PrintTo(const UpdateState& state, std::ostream* os);

}  // namespace orvo
