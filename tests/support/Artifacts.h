#pragma once

#include <filesystem>

namespace orvo::test {

// Where test programs keep the pictures they make for people to look at (<build>/tests/artifacts),
// created on first use.
std::filesystem::path artifactsFolder();

}  // namespace orvo::test
