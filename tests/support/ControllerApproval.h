#pragma once

#include <string>

#include "OrvoCore/ControllerIdentity.h"
#include "platform/DefaultsStore.h"

namespace orvo::test {

// Stores a controller as approved, as an earlier approval by the user did; other approved
// controllers stay.
void approveInDefaults(DefaultsStore& defaults, const std::string& id, const std::string& name);
void approveInDefaults(DefaultsStore& defaults, const ControllerIdentity& identity);

}  // namespace orvo::test
