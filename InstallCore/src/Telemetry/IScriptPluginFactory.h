#pragma once

#include <functional>
#include <memory>
#include <string>

namespace InstallCore {

// Types of the analytics engine's script host; only shared references to them pass through the installer.
class IScriptable;
class IScriptEnvironmentFactory;

// The plug-in factory of the analytics engine's script host: a creator stored under a name is consulted before
// the process-wide plug-ins when a script creates a plug-in of that name.
class IScriptPluginFactory {
public:
    using Creator = std::function<std::shared_ptr<IScriptable>(std::shared_ptr<IScriptEnvironmentFactory>)>;

    virtual ~IScriptPluginFactory() = default;
    // Replaces a creator stored under the same name before.
    virtual void Register(const std::wstring& name, Creator creator) = 0;
};

}  // namespace InstallCore
