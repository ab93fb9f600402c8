#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoReceiver/LinkState.h"
#include "OrvoReceiver/Observation.h"
#include "OrvoReceiver/UpdateState.h"
#include "platform/Permissions.h"

namespace orvo {

// One approved controller, as the windows list it.
struct KnownDevice {
    std::string id;    // identity text, as the registry stores it
    std::string name;  // display name stored with it
    std::string code;  // short confirmation code of the identity

    bool operator==(const KnownDevice&) const = default;
};

// One controller waiting for approval.
struct NewDevice {
    std::string id;
    std::string name;
    std::string code;
    std::string route;  // the routes it was seen on, see routeText

    bool operator==(const NewDevice&) const = default;
};

// The routes a candidate was seen on, for NewDevice::route: each route text localised, sorted
// ascending and joined with " · ".
std::string routeText(const std::vector<std::string>& routes);

// What the application knows about its links, permissions, screens, controllers and update check,
// ready for display. Holds no logic: its writer derives every field. Every assignment notifies the
// observers just before the value is stored, also when it equals the old one, so writers compare
// first where a redraw would be wasted.
class AppStatus {
public:
    AppStatus() = default;
    AppStatus(const AppStatus&) = delete;
    AppStatus& operator=(const AppStatus&) = delete;

    // One-line state of Bluetooth; "checking…" until the first status refresh.
    const std::string& bluetoothText() const { return bluetoothText_; }
    void setBluetoothText(std::string value) { assign(bluetoothText_, std::move(value)); }
    LinkState bluetooth() const { return bluetooth_; }
    void setBluetooth(LinkState value) { assign(bluetooth_, value); }
    // One display line per connected controller.
    const std::vector<std::string>& controllers() const { return controllers_; }
    void setControllers(std::vector<std::string> value) { assign(controllers_, std::move(value)); }
    bool keyPermissionGranted() const { return keyPermissionGranted_; }
    void setKeyPermissionGranted(bool value) { assign(keyPermissionGranted_, value); }
    // What the desktop asks before keys may be sent, and what stands in the way now (empty: the
    // missing grant says it all), so the windows word it for this desktop.
    InputGrant keyPermissionGrant() const { return keyPermissionGrant_; }
    void setKeyPermissionGrant(InputGrant value) { assign(keyPermissionGrant_, value); }
    const std::string& keyPermissionProblem() const { return keyPermissionProblem_; }
    void setKeyPermissionProblem(std::string value) { assign(keyPermissionProblem_, std::move(value)); }
    bool screenPermissionGranted() const { return screenPermissionGranted_; }
    void setScreenPermissionGranted(bool value) { assign(screenPermissionGranted_, value); }
    // What is unusual about the magnifier's picture here; empty where nothing is.
    const std::string& screenCaptureNote() const { return screenCaptureNote_; }
    void setScreenCaptureNote(std::string value) { assign(screenCaptureNote_, std::move(value)); }
    // What the desktop asks before the magnifier may see the screen.
    CaptureGrant screenPermissionGrant() const { return screenPermissionGrant_; }
    void setScreenPermissionGrant(CaptureGrant value) { assign(screenPermissionGrant_, value); }
    // Names of all attached screens, in the system's order.
    const std::vector<std::string>& screenNames() const { return screenNames_; }
    void setScreenNames(std::vector<std::string> value) { assign(screenNames_, std::move(value)); }
    // The screen the overlay covers.
    const std::string& activeScreenName() const { return activeScreenName_; }
    void setActiveScreenName(std::string value) { assign(activeScreenName_, std::move(value)); }
    const std::string& wifiText() const { return wifiText_; }
    void setWifiText(std::string value) { assign(wifiText_, std::move(value)); }
    // Where a phone's browser opens the controller page, one per address; empty while it is off.
    const std::vector<std::string>& browserPages() const { return browserPages_; }
    void setBrowserPages(std::vector<std::string> value) { assign(browserPages_, std::move(value)); }
    // The page's certificate fingerprint; empty before there is one.
    const std::string& browserFingerprint() const { return browserFingerprint_; }
    void setBrowserFingerprint(std::string value) { assign(browserFingerprint_, std::move(value)); }
    const std::vector<KnownDevice>& approvedDevices() const { return approvedDevices_; }
    void setApprovedDevices(std::vector<KnownDevice> value) { assign(approvedDevices_, std::move(value)); }
    const std::vector<NewDevice>& newDevices() const { return newDevices_; }
    void setNewDevices(std::vector<NewDevice> value) { assign(newDevices_, std::move(value)); }
    bool loginItemEnabled() const { return loginItemEnabled_; }
    void setLoginItemEnabled(bool value) { assign(loginItemEnabled_, value); }
    // Message of the last failed change of the login item; none after a success.
    const std::optional<std::string>& loginItemError() const { return loginItemError_; }
    void setLoginItemError(std::optional<std::string> value) { assign(loginItemError_, std::move(value)); }
    // While the first-run guide is open: a pointer press, a next or previous slide key has arrived.
    bool testSawPointer() const { return testSawPointer_; }
    void setTestSawPointer(bool value) { assign(testSawPointer_, value); }
    bool testSawSlideKey() const { return testSawSlideKey_; }
    void setTestSawSlideKey(bool value) { assign(testSawSlideKey_, value); }
    // An update feed is configured, so the update controls are shown.
    bool updateConfigured() const { return updateConfigured_; }
    void setUpdateConfigured(bool value) { assign(updateConfigured_, value); }
    const UpdateState& update() const { return update_; }
    void setUpdate(UpdateState value) { assign(update_, std::move(value)); }

    [[nodiscard]] Observation observe(std::function<void()> observer) {
        return changed_.observe(std::move(observer));
    }

private:
    template <typename T>
    void assign(T& field, T value) {
        changed_.send();
        field = std::move(value);
    }

    std::string bluetoothText_ = "확인 중…";
    LinkState bluetooth_ = LinkState::bluetoothOff;
    std::vector<std::string> controllers_;
    bool keyPermissionGranted_ = false;
    InputGrant keyPermissionGrant_ = InputGrant::settingsSwitch;
    std::string keyPermissionProblem_;
    bool screenPermissionGranted_ = false;
    std::string screenCaptureNote_;
    CaptureGrant screenPermissionGrant_ = CaptureGrant::settingsSwitch;
    std::vector<std::string> screenNames_;
    std::string activeScreenName_;
    std::string wifiText_ = "꺼짐";
    std::vector<std::string> browserPages_;
    std::string browserFingerprint_;
    std::vector<KnownDevice> approvedDevices_;
    std::vector<NewDevice> newDevices_;
    bool loginItemEnabled_ = false;
    std::optional<std::string> loginItemError_;
    bool testSawPointer_ = false;
    bool testSawSlideKey_ = false;
    bool updateConfigured_ = false;
    UpdateState update_ = UpdateState::idle();

    ChangeSignal changed_;
};

}  // namespace orvo
