/*
 * Turns snapshots of the app's state into the menu bar item's contents and into the status record,
 * and routes a chosen menu entry back to a callback. refreshMenu and refreshStatus both take plain
 * input structs and share overlayScreenIndex, so the checked screen in the menu and the active
 * screen name in the status record follow the same rule. refreshPermissions polls the system
 * grants separately and asks for a new menu only when the key permission flips. An entry carries
 * its action as text plus a screen name or mode tag; perform matches that text and passes the
 * payload on.
 */
#include "OrvoReceiver/StatusMenu.h"

#include <algorithm>

#include "OrvoCore/ControllerIdentity.h"
#include "OrvoReceiver/Localization.h"

namespace orvo::StatusMenu {

namespace {

// Entries of a group are indented under their header.
constexpr std::string_view indent = "  ";
// U+26A0 with U+FE0E: drawn as text, not as a coloured emoji.
constexpr std::string_view warningSign = "\u26A0\uFE0E";

// An entry without an action is disabled, which is how group headers and plain status lines are
// made. Giving a header an action would make it clickable.
MenuEntry item(std::string title, std::string_view action = {}) {
    MenuEntry entry;
    entry.title = std::move(title);
    entry.action = std::string(action);
    entry.enabled = !action.empty();
    return entry;
}

}  // namespace

// A connected controller overrides the link state. With linkState unauthorized but a Wi-Fi
// controller connected, symbol, text and warning flag are all those of LinkState::connected.
LinkSummary linkSummary(LinkState linkState, bool controllerConnected) {
    const LinkState shown = controllerConnected ? LinkState::connected : linkState;
    return {menuSymbol(shown), menuStatusText(shown), isWarning(shown)};
}

bool controllerConnected(const MenuInputs& inputs) {
    return inputs.seekerConnected || inputs.legacyConnected || inputs.wifiConnected;
}

// Finds the overlay's screen by exact frame equality, the first match winning. Without an overlay,
// or when its frame equals no screen's frame, there is no index, and callers must handle that.
std::optional<std::size_t> overlayScreenIndex(const std::vector<ScreenRecord>& screens,
                                              const std::optional<Rect>& overlayFrame) {
    if (!overlayFrame) return std::nullopt;
    for (std::size_t i = 0; i < screens.size(); ++i) {
        if (screens[i].frame == *overlayFrame) return i;
    }
    return std::nullopt;
}

// Builds the whole model from the inputs on every call; nothing is carried over from an earlier
// menu. The order of the push_back calls is the order on screen.
MenuModel refreshMenu(const MenuInputs& inputs) {
    MenuModel model;
    const LinkSummary summary = linkSummary(inputs.linkState, controllerConnected(inputs));
    const std::string statusText = L(summary.statusText);

    // The button: with the icon only a warning sign beside it, and dimmed while merely waiting;
    // without it the symbol and the name keep the item visible. The dimming of an image-less button
    // is never touched, so it stays as created.
    StatusButton& button = model.button;
    button.warning = summary.warning;
    button.toolTip = statusText;
    if (inputs.hasImage) {
        // The leading space in the title keeps the warning sign off the icon. The summary holds no
        // LinkState, so waiting is recognised by comparing its symbol.
        button.imageName = std::string(menuBarIconName);
        button.title = summary.warning ? " " + std::string(warningSign) : "";
        button.dimmed = summary.symbol == menuSymbol(LinkState::waiting);
    } else {
        button.title = std::string(summary.symbol) + " Orvo";
    }

    auto& entries = model.entries;
    // 1-2.
    if (const auto* available = inputs.update.as<UpdateState::Available>()) {
        // The separator is pushed together with the update entry, so without an update the menu
        // starts directly with the status line.
        entries.push_back(
            item(L("새 버전 ") + available->notice.version + L(" 받기…"), openUpdatePageAction));
        entries.push_back(MenuEntry::separatorItem());
    }
    // 3-4.
    entries.push_back(item(statusText));
    if (!inputs.accessibilityTrusted) {
        entries.push_back(item(std::string(warningSign) + " " + L("슬라이드 넘김 권한 허용하기…"),
                               openAccessibilityAction));
    }
    // 5-7.
    entries.push_back(MenuEntry::separatorItem());
    entries.push_back(item(L("레이저를 띄울 화면")));
    const auto active = overlayScreenIndex(inputs.screens, inputs.overlayFrame);
    for (std::size_t i = 0; i < inputs.screens.size(); ++i) {
        MenuEntry entry = item(std::string(indent) + inputs.screens[i].name, selectScreenAction);
        // The payload is the bare name, without the indent used in the title, because perform
        // hands it to selectScreen as it is.
        entry.representedObject = inputs.screens[i].name;
        // Compares an optional with an index: an empty optional equals no index, so no screen is
        // checked when the overlay matches none.
        entry.checked = active == i;
        entries.push_back(std::move(entry));
    }
    // 8-10.
    entries.push_back(MenuEntry::separatorItem());
    entries.push_back(item(L("가리키는 방식")));
    for (PointerMode mode : PointerModes::allCases) {
        MenuEntry entry = item(std::string(indent) + L(label(mode)), selectModeAction);
        entry.tag = id(mode);
        entry.checked = mode == inputs.pointerMode;
        entries.push_back(std::move(entry));
    }
    // 11-15.
    entries.push_back(MenuEntry::separatorItem());
    MenuEntry buds = item(L("갤럭시 버즈로 가리키기"), toggleBudsAction);
    buds.checked = inputs.budsEnabled;
    entries.push_back(std::move(buds));
    if (inputs.budsEnabled) {
        // The status line is left out when empty, is shown as given without L(), and stays
        // disabled because it has no action.
        if (!inputs.budsStatus.empty()) entries.push_back(item(std::string(indent) + inputs.budsStatus));
        entries.push_back(
            item(std::string(indent) + L("가운데 다시 맞추기 (⌃⌥C · 케이스 탁)"), recenterBudsAction));
        entries.push_back(item(std::string(indent) + L("버즈 사용법…"), showBudsGuideAction));
    }
    // 16-19.
    entries.push_back(MenuEntry::separatorItem());
    entries.push_back(item(L("새 기기 연결…"), openPairingAction));
    // The page's address, for typing it in or scanning it; the pairing tab this opens has it too.
    for (const std::string& page : inputs.browserPages) {
        MenuEntry entry = item(std::string(indent) + L("브라우저: ") + page, openPairingAction);
        entry.qrCode = page;
        entries.push_back(std::move(entry));
    }
    MenuEntry settings = item(L("설정…"), openSettingsAction);
    settings.keyEquivalent = ",";
    entries.push_back(std::move(settings));
    MenuEntry quit = item(L("Orvo 종료"), terminateAction);
    quit.keyEquivalent = "q";
    entries.push_back(std::move(quit));
    return model;
}

// Only the first group is sorted, so the same names arriving in another order give an equal list
// and refreshStatus sees no change. Names B and A, two legacy subscribers and Wi-Fi name C give A,
// B, one line with the count 2, then C with its Wi-Fi suffix.
std::vector<std::string> controllerLines(const std::vector<std::string>& seekerReadyNames,
                                         int legacySubscribers,
                                         const std::vector<std::string>& wifiConnectedNames) {
    std::vector<std::string> lines = seekerReadyNames;
    std::sort(lines.begin(), lines.end());
    if (legacySubscribers > 0) {
        lines.push_back(L("컨트롤러 ") + std::to_string(legacySubscribers) + L("대 (예전 연결 방식)"));
    }
    for (const std::string& name : wifiConnectedNames) lines.push_back(name + L(" (와이파이)"));
    return lines;
}

// Returns true after filling the record and false when the preview cut it short. Most fields are
// compared first, so that an unchanged value does not reach its setter.
bool refreshStatus(AppStatus& status, const StatusInputs& inputs) {
    // 1-2.
    status.setBluetoothText(L(bluetoothText(inputs.linkState)));
    if (status.bluetooth() != inputs.linkState) status.setBluetooth(inputs.linkState);

    // 3. A fresh installation, for previewing the first-run guide: nothing known, nothing polled.
    if (inputs.previewFresh) {
        status.setBluetooth(LinkState::unauthorized);
        status.setControllers({});
        status.setApprovedDevices({});
        status.setNewDevices({});
        return false;
    }

    // 4-5.
    auto controllers =
        controllerLines(inputs.seekerReadyNames, inputs.legacySubscribers, inputs.wifiConnectedNames);
    if (status.controllers() != controllers) status.setControllers(std::move(controllers));
    status.setWifiText(inputs.wifiStatusText);
    if (status.browserPages() != inputs.browserPages) status.setBrowserPages(inputs.browserPages);
    if (status.browserFingerprint() != inputs.browserFingerprint)
        status.setBrowserFingerprint(inputs.browserFingerprint);

    // 6-7.
    std::vector<KnownDevice> approved;
    approved.reserve(inputs.approved.size());
    for (const auto& device : inputs.approved) {
        // The code is derived from the id here and for candidates below, so one device shows the
        // same code before and after approval.
        approved.push_back({device.id, device.name, ControllerIdentity::code(device.id)});
    }
    if (status.approvedDevices() != approved) status.setApprovedDevices(std::move(approved));

    std::vector<NewDevice> candidates;
    candidates.reserve(inputs.candidates.size());
    for (const auto& candidate : inputs.candidates) {
        const std::vector<std::string> routes(candidate.routes.begin(), candidate.routes.end());
        candidates.push_back(
            {candidate.id, candidate.name, ControllerIdentity::code(candidate.id), routeText(routes)});
    }
    if (status.newDevices() != candidates) status.setNewDevices(std::move(candidates));

    // 8-9.
    std::vector<std::string> names;
    names.reserve(inputs.screens.size());
    for (const auto& screen : inputs.screens) names.push_back(screen.name);
    status.setScreenNames(std::move(names));
    const auto active = overlayScreenIndex(inputs.screens, inputs.overlayFrame);
    // The index is dereferenced only when present; otherwise a translated placeholder stands in
    // for the name.
    status.setActiveScreenName(active ? inputs.screens[*active].name : L("알 수 없음"));

    // 10.
    return true;
}

// Polls each grant and stores what changed. The preview returns before any query, so real
// permissions do not overwrite its state.
void refreshPermissions(AppStatus& status, bool previewFresh, const Permissions& permissions,
                        const LoginItem& loginItem, const std::function<void()>& refreshMenu) {
    if (previewFresh) return;

    const bool trusted = permissions.accessibilityTrusted();
    // The comparison must come before the setter, which would otherwise erase the difference. The
    // callback runs after the setter, so it can read the new value, but before the fields below
    // are updated.
    const bool keyChanged = trusted != status.keyPermissionGranted();
    status.setKeyPermissionGranted(trusted);
    if (keyChanged && refreshMenu) refreshMenu();
    if (const InputGrant grant = permissions.inputGrant(); grant != status.keyPermissionGrant())
        status.setKeyPermissionGrant(grant);
    if (std::string problem = permissions.inputProblem(); problem != status.keyPermissionProblem())
        status.setKeyPermissionProblem(std::move(problem));

    const bool loginEnabled = loginItem.enabled();
    if (status.loginItemEnabled() != loginEnabled) status.setLoginItemEnabled(loginEnabled);

    const bool screenAllowed = permissions.screenCaptureAllowed();
    if (status.screenPermissionGranted() != screenAllowed) status.setScreenPermissionGranted(screenAllowed);
    if (std::string note = permissions.screenCaptureNote(); note != status.screenCaptureNote())
        status.setScreenCaptureNote(std::move(note));
    if (const CaptureGrant grant = permissions.captureGrant(); grant != status.screenPermissionGrant())
        status.setScreenPermissionGrant(grant);
}

// Clamping comes before the narrowing cast, which would wrap: 256 would turn into 0 but is clamped
// to 255, and -1 becomes 0 instead of 255. pointerModeFromRaw then decides whether the value is a
// mode.
std::optional<PointerMode> modeForTag(int tag) {
    return pointerModeFromRaw(static_cast<std::uint8_t>(std::clamp(tag, 0, 255)));
}

// Only a missing authorization leads to the privacy page; every other state opens the Bluetooth
// pane.
std::string_view bluetoothSettingsURL(LinkState linkState) {
    return linkState == LinkState::unauthorized ? bluetoothPrivacyURL : bluetoothSettingsPaneURL;
}

// The result tells whether the action text was recognised, not whether anything ran: a known
// action with an unset callback still gives true. Headers and separators without an action fall
// through to false. The enabled flag is not checked here.
bool perform(const MenuEntry& entry, const MenuActions& actions) {
    auto call = [](const std::function<void()>& f) {
        if (f) f();
        return true;
    };
    const std::string_view action = entry.action;
    if (action == openUpdatePageAction) return call(actions.openUpdatePage);
    if (action == openAccessibilityAction) return call(actions.openAccessibility);
    if (action == selectScreenAction) {
        // An entry without a represented object passes an empty name.
        if (actions.selectScreen) actions.selectScreen(entry.representedObject.value_or(""));
        return true;
    }
    if (action == selectModeAction) {
        if (actions.selectMode) actions.selectMode(entry.tag);
        return true;
    }
    if (action == toggleBudsAction) return call(actions.toggleBuds);
    if (action == recenterBudsAction) return call(actions.recenterBuds);
    if (action == showBudsGuideAction) return call(actions.showBudsGuide);
    if (action == openPairingAction) return call(actions.openPairing);
    if (action == openSettingsAction) return call(actions.openSettings);
    if (action == terminateAction) return call(actions.terminate);
    return false;
}

}  // namespace orvo::StatusMenu
