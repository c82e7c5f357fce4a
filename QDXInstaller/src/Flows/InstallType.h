#pragma once

#include "InstallCore/src/DataModel/SettingManager.h"

#include <string>

namespace Installer {

// How this installation came about: "direct" unless a mode says otherwise (factory, zrt_migration, tech_bench,
// win_s, ms_store, the first true one winning).
std::wstring InstallTypeText(const InstallCore::SettingManager& settings);

}  // namespace Installer
