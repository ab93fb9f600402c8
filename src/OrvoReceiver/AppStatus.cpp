/*
 * Builds the display line for a candidate's routes; sorting follows localisation, so the shown
 * texts set the order, and an empty list gives empty text.
 */
#include "OrvoReceiver/AppStatus.h"

#include <algorithm>

#include "OrvoReceiver/Localization.h"

namespace orvo {

std::string routeText(const std::vector<std::string>& routes) {
    std::vector<std::string> shown;
    shown.reserve(routes.size());
    for (const auto& route : routes) shown.push_back(L(route));
    std::sort(shown.begin(), shown.end());
    std::string text;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (i > 0) text += " · ";
        text += shown[i];
    }
    return text;
}

}  // namespace orvo
