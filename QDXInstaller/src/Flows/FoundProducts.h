#pragma once

#include "InstallCore/src/Utility/Windows/AppsAndFeatures.h"

namespace Installer {

// What an incompatible-product check found: key -> {display name, uninstall command}. An installed program is
// keyed by its lower-cased display name (the installed-programs map's own shape), a product proven by registry
// keys by its internal name with an empty uninstall command.
using FoundProducts = InstallCore::InstalledApps;

}  // namespace Installer
