#include "OrvoReceiver/Localization.h"

#include <libintl.h>

namespace orvo {

std::string L(std::string_view text) {
    // gettext answers the empty id with the catalog's header, and cannot see past a NUL.
    if (text.empty() || text.find('\0') != std::string_view::npos) return std::string(text);
    std::string msgid(text);
    return dgettext(localizationDomain, msgid.c_str());
}

void bindLocalization(const std::string& dir) {
    bindtextdomain(localizationDomain, dir.c_str());
    bind_textdomain_codeset(localizationDomain, "UTF-8");
}

}  // namespace orvo
