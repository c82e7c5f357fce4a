#pragma once

#include "InstallCore/src/Telemetry/IScriptPluginFactory.h"

#include <memory>

namespace Corvane::Script {
class IScriptEnvironmentFactory;
class IScriptableObject;
}  // namespace Corvane::Script

// The script host's types as they cross the telemetry core, which only passes them on: the environment factory a
// plug-in is made for, and the plug-in made.
namespace InstallCore {

class IScriptEnvironmentFactory {
public:
    explicit IScriptEnvironmentFactory(Corvane::Script::IScriptEnvironmentFactory& made) : factory(made) {}
    Corvane::Script::IScriptEnvironmentFactory& factory;
};

class IScriptable {
public:
    explicit IScriptable(std::shared_ptr<Corvane::Script::IScriptableObject> made) : object(std::move(made)) {}
    std::shared_ptr<Corvane::Script::IScriptableObject> object;
};

}  // namespace InstallCore
