#include "OrvoReceiver/LinkState.h"

namespace orvo {

namespace {
// U+26A0 with U+FE0E, so the sign is drawn as text rather than as a coloured emoji.
constexpr std::string_view warningSign = "\u26A0\uFE0E";
constexpr std::string_view whiteCircle = "\u25CB";
constexpr std::string_view blackCircle = "\u25CF";
}  // namespace

std::string_view bluetoothText(LinkState state) {
    switch (state) {
        case LinkState::bluetoothOff: return "꺼져 있음 — 맥의 블루투스를 켜 주세요";
        case LinkState::unauthorized: return "권한 필요 — 시스템 설정에서 Orvo의 블루투스를 허용해 주세요";
        case LinkState::waiting:
        case LinkState::connected: return "켜짐";
        case LinkState::noBluetooth:
            return "없음 — 이 컴퓨터에는 블루투스가 없어 폰·워치는 와이파이로 연결됩니다";
    }
    return "";
}

std::string_view menuStatusText(LinkState state) {
    switch (state) {
        case LinkState::bluetoothOff: return "블루투스가 꺼져 있습니다";
        case LinkState::unauthorized: return "블루투스 권한이 필요합니다";
        case LinkState::waiting: return "컨트롤러 기다리는 중…";
        case LinkState::connected: return "컨트롤러 연결됨";
        case LinkState::noBluetooth: return "블루투스 없음 — 폰·워치는 와이파이로 연결됩니다";
    }
    return "";
}

std::string_view menuSymbol(LinkState state) {
    switch (state) {
        case LinkState::bluetoothOff:
        case LinkState::unauthorized: return warningSign;
        // Nothing to fix without Bluetooth: the item just waits for a Wi-Fi controller.
        case LinkState::waiting:
        case LinkState::noBluetooth: return whiteCircle;
        case LinkState::connected: return blackCircle;
    }
    return "";
}

bool isWarning(LinkState state) {
    return state == LinkState::bluetoothOff || state == LinkState::unauthorized;
}

}  // namespace orvo
