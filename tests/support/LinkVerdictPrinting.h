#pragma once

#include <ostream>

#include "OrvoCore/ControllerIdentity.h"

namespace orvo {

// Verdicts in test failures by their wire value, e.g. "LinkVerdict(2)".
void PrintTo(LinkVerdict verdict, std::ostream* os);

}  // namespace orvo
