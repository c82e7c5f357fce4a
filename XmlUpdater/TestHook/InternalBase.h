/*
 * Declares the function signatures a hook library must export and the object that holds such a
 * library while the engine uses it. Events leave their answer in the object, where Answer fetches
 * it afterwards.
 */
#pragma once

#include "XmlUpdater/Engine/CInternalInterface.h"

#include <cstdint>
#include <string>

namespace XMLUpdater::v3 {

// The hook library's exports (C linkage in the library).
using HookDispatcher = void (*)(const char* event, const char* data, std::int32_t* error, char** answer);
using HookController = void (*)(const char* command, const char* argument, std::int32_t* result,
                                std::int32_t reserved);
using HookRelease = void (*)(char* answer);

// A loaded hook library. Owns the module: destroying the object unloads it.
class InternalBase : public CInternalInterface {
public:
    // Dispatcher and controller must not be null, as they are called unchecked; release may be.
    InternalBase(void* module, HookDispatcher dispatcher, HookController controller, HookRelease release);
    ~InternalBase() override;
    // A copy would unload the same module a second time.
    InternalBase(const InternalBase&) = delete;
    InternalBase& operator=(const InternalBase&) = delete;

    bool Initialize(const std::string& arguments) override;
    bool Exit() override;
    void Notify(const char* event, const std::wstring& text) override;
    void Dispatch(const char* event, const std::string* data) override;
    std::string Answer() const override { return answer_; }

private:
    void* module_;
    // These pointers lead into the module's code and are valid only while it stays loaded.
    HookDispatcher dispatcher_;
    HookController controller_;
    HookRelease release_;
    std::string answer_;
};

}  // namespace XMLUpdater::v3
