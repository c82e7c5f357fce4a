#pragma once

#include <memory>

namespace Corvane::Script {

class IScriptableObject;
class IScriptOperationDispatcher;
class IScriptOperationInvoker;
class PluginObjectWrapper;

// One engine host.
class IScriptHost {
public:
    virtual bool Initialize() = 0;
    // With the verify flag set, a text without a valid signature throws; then AddScriptUnverified.
    virtual void AddScript(const wchar_t* text, const wchar_t* sourceName) = 0;
    // Cleans the script's globals ("__cleanAll") and drops the dispatcher; the host can be used again.
    virtual void Shutdown() = 0;
    virtual void AddObject(const wchar_t* name, PluginObjectWrapper& object) = 0;
    virtual void AddObject(const wchar_t* name, std::shared_ptr<IScriptableObject> object) = 0;
    // Its target is the script's global object; empty when the engine is not available.
    virtual std::shared_ptr<IScriptOperationInvoker> GetInvoker() = 0;
    virtual std::shared_ptr<IScriptOperationDispatcher> GetDispatcher() = 0;
    virtual void SetDispatcher(std::shared_ptr<IScriptOperationDispatcher> dispatcher) = 0;
    virtual void SetVerifySignature(bool verify) = 0;
    virtual bool GetVerifySignature() = 0;
    virtual void CollectGarbage(bool exhaustive) = 0;
    virtual ~IScriptHost() = default;
    // Parses and runs the text in the global scope; throws std::runtime_error on failure.
    virtual void AddScriptUnverified(const wchar_t* text, const wchar_t* sourceName) = 0;
};

}  // namespace Corvane::Script
