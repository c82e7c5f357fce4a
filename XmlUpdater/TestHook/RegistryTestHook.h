#pragma once

#include "XmlUpdater/Engine/CInternalInterface.h"

#include <memory>

// The real test hook: a library named by the registry value HKLM "SOFTWARE\ZADozudov" "path", loaded by absolute
// path. It lets a test library watch and steer script runs (supply scripts, skip the signature check, replace
// results), so it exists only in test builds: the test program links it, and programs carry it only when built
// with QDX_XML_TEST_HOOK=ON.
namespace XMLUpdater::v3 {

// Loads the hook the registry names; null when there is none or it cannot be loaded (logged).
std::unique_ptr<CInternalInterface> LoadRegistryTestHook();

// Makes the engine ask LoadRegistryTestHook on its first hook question.
void EnableRegistryTestHook();

}  // namespace XMLUpdater::v3
