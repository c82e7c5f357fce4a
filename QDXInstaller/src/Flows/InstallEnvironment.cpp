/*
 * Holds the engine through a temporary shared pointer during each lookup, so it cannot be
 * destroyed midway; the constructor just stores the weak reference.
 */
#include "QDXInstaller/src/Flows/InstallEnvironment.h"

#include <utility>

namespace Installer {

InstallEnvironment::InstallEnvironment(std::weak_ptr<InstallCore::InstallEngine> engine) : engine_(std::move(engine)) {}

bool InstallEnvironment::GetVariable(const std::wstring& name, std::wstring& value) {
    const std::shared_ptr<InstallCore::InstallEngine> engine = engine_.lock();
    return engine && engine->GetVariable(name, value);
}

}  // namespace Installer
