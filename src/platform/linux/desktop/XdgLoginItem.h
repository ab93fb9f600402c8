#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/LoginItem.h"

namespace orvo::desktop {

// Starting at login as an XDG autostart entry: $XDG_CONFIG_HOME/autostart/orvo.desktop, which
// desktops run when the user logs in. Turning it on writes the entry (atomically) with an Exec line
// that starts this very program with `autostartOption`, so it knows it was started at login;
// turning it off removes it, or, when a system-wide entry ($XDG_CONFIG_DIRS/autostart/orvo.desktop)
// would still start the program, hides that one with Hidden=true. The state is read from the files
// on every call, so a change made with the desktop's own autostart settings shows at once.
//
// Renewing adds the option to a user's entry that earlier versions wrote without it. Only an entry
// that is on and whose Exec line starts a program named orvo (or this very program) is touched, and
// only that line changes: arguments and keys the user added stay.
class XdgLoginItem : public LoginItem {
public:
    // `executable`: the program the entry starts; empty: the running one (/proc/self/exe).
    explicit XdgLoginItem(std::filesystem::path executable = {});

    bool enabled() const override;
    std::optional<std::string> setEnabled(bool enabled) override;
    std::optional<std::string> renew() override;

    static constexpr std::string_view autostartOption = "--autostarted";

    // The user's entry; follows the environment at the moment of the call.
    static std::filesystem::path entryPath();

    // One argument as the Exec key's value spells it: quoted, with the quoting and the string
    // escapes of the desktop entry format and '%' doubled. None for text that is not UTF-8.
    static std::optional<std::string> execArgument(std::string_view argument);
    // The arguments an Exec value stands for (the reverse of execArgument, field codes dropped);
    // none when its quotes do not close.
    static std::optional<std::vector<std::string>> execArguments(std::string_view value);

private:
    std::filesystem::path executable_;
};

}  // namespace orvo::desktop
