#pragma once

#include <cstdint>
#include <string_view>

namespace orvo {

// Bluetooth as a link sees it. noBluetooth: this computer has no Bluetooth adapter, or no Bluetooth
// service runs; unlike bluetoothOff there is nothing the user could switch on, and phones and
// watches connect over Wi-Fi.
enum class LinkState : std::uint8_t { bluetoothOff, unauthorized, waiting, connected, noBluetooth };

// The texts below are the Korean source texts; callers show them through L().

// One line for the settings window and the first-run guide.
std::string_view bluetoothText(LinkState state);
// Status line of the menu.
std::string_view menuStatusText(LinkState state);
// Symbol of the menu-bar item: a text-style warning sign, a white or a black circle.
std::string_view menuSymbol(LinkState state);
// Whether the menu-bar item warns about this state.
bool isWarning(LinkState state);

}  // namespace orvo
