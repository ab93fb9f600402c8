/*
 * Casts the raw value to int, so it prints as a number.
 */
#include "support/LinkVerdictPrinting.h"

namespace orvo {

void PrintTo(LinkVerdict verdict, std::ostream* os) {
    *os << "LinkVerdict(" << int(rawValue(verdict)) << ")";
}

}  // namespace orvo
