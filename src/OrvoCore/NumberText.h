#pragma once

#include <string>

namespace orvo {

// A number as text with a fixed count of decimals and always a full stop before them, whatever
// locale the process runs in: the texts and the logs put numbers into Korean and English
// sentences and CSV lines, where a comma would change their meaning. Rounds as printf's "%.Nf"
// does; `withSign` adds "+" before numbers that are not negative, as "%+.Nf" does.
std::string fixedText(double value, int decimals, bool withSign = false);

}  // namespace orvo
