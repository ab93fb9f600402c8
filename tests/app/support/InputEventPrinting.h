#pragma once

#include <ostream>

#include "platform/EventPoster.h"

namespace orvo {

// Readable posted events in test failures, e.g. "key 11 down U+62" or "leftUp (3, 4)".
void PrintTo(const KeyboardEvent& event, std::ostream* os);
void PrintTo(const MouseEvent& event, std::ostream* os);
void PrintTo(const MediaKeyEvent& event, std::ostream* os);

}  // namespace orvo
