/*
 * Adds one controller to the approved dictionary in the defaults. The whole dictionary is read,
 * changed and written back, so a missing or differently typed value starts as empty and a known id
 * only gets its new name.
 */
#include "support/ControllerApproval.h"

#include "OrvoCore/DeviceRegistry.h"

namespace orvo::test {

void approveInDefaults(DefaultsStore& defaults, const std::string& id, const std::string& name) {
    auto stored = defaults.object(DeviceRegistry::approvedDevicesKey);
    DefaultsDictionary set;
    if (stored && stored->get<DefaultsDictionary>()) set = *stored->get<DefaultsDictionary>();
    set[id] = name;
    defaults.set(DeviceRegistry::approvedDevicesKey, set);
}

void approveInDefaults(DefaultsStore& defaults, const ControllerIdentity& identity) {
    approveInDefaults(defaults, identity.idText(), identity.name);
}

}  // namespace orvo::test
