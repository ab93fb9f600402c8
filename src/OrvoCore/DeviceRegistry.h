#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCore/ControllerIdentity.h"
#include "platform/DefaultsStore.h"

namespace orvo {

// Decides whether a controller that presents itself is approved, waits for approval or is turned
// away. Approved controllers live in the user defaults (id text -> display name) and are read
// afresh on every use; waiting ones live in memory only. Ids, names and routes compare by
// canonical equivalence. Main thread only.
class DeviceRegistry {
public:
    // An approved controller.
    struct Device {
        std::string id;
        std::string name;

        bool operator==(const Device& other) const;
    };

    // A controller waiting for the user's approval on one or more routes.
    struct Candidate {
        std::string id;
        std::string name;
        std::set<std::string> routes;  // never empty while listed

        bool operator==(const Candidate& other) const;
    };

    // Route texts the links give; they double as display texts.
    static constexpr std::string_view bluetoothRoute = "블루투스";
    static constexpr std::string_view wifiRoute = "와이파이";

    static constexpr std::string_view approvedDevicesKey = "connection.approvedDevices";
    // Older key of the same shape, read once for migration and never written.
    static constexpr std::string_view wifiApprovedKey = "connection.wifiApproved";

    // Called after the approved set, the candidate list or the acceptance switch changed.
    std::function<void()> onChange;
    // Called with the id after a candidate was approved (after onChange).
    std::function<void(const std::string&)> onApproved;
    // Called with the new value when acceptance changed (before onChange).
    std::function<void(bool)> onAcceptingChange;

    explicit DeviceRegistry(DefaultsStore& defaults);
    DeviceRegistry(const DeviceRegistry&) = delete;
    DeviceRegistry& operator=(const DeviceRegistry&) = delete;

    bool accepting() const { return accepting_; }
    const std::vector<Candidate>& candidates() const { return candidates_; }
    DefaultsStore& defaults() const { return defaults_; }

    // Sorted by name, ties by id, in Unicode scalar order.
    std::vector<Device> approved() const;
    bool isApproved(std::string_view id) const;

    // Never answers denied. May add or update a candidate or refresh a stored name.
    LinkVerdict check(std::string_view id, std::string_view name, std::string_view route);
    void withdraw(std::string_view id, std::string_view route);
    void approve(std::string_view id);
    void forget(std::string_view id);
    void setAccepting(bool on);

private:
    class ApprovedSet;

    ApprovedSet stored() const;
    void write(const ApprovedSet& set);
    std::vector<Candidate>::iterator findCandidate(std::string_view id);

    void notifyChange() const;

    bool accepting_ = false;
    std::vector<Candidate> candidates_;
    DefaultsStore& defaults_;
};

}  // namespace orvo
