/*
 * Resolves engine functions on demand. Each entry starts out pointing at its stub, which finds the
 * export by name, binds the entry to it and forwards the same arguments, so the first call already
 * does its work and later calls skip the stub.
 */
#include "JavaScript/JavaScriptHost/JsRTAPI.h"

#include "Integration/core_log.h"

namespace Corvane::Script {

const platform::jsrt::EngineModule* GetChakraModule() noexcept {
    // The static is set once, even with several threads arriving together, so a failed load stays
    // null for the life of the process; the stubs repeat only the export lookup.
    static const platform::jsrt::EngineModule* const module = platform::jsrt::LoadEngineModule();
    return module;
}

const platform::jsrt::EngineModule* GetKernel32Module() noexcept {
    static const platform::jsrt::EngineModule* const module = platform::jsrt::LoadKernelModule();
    return module;
}

namespace {

// Nothing checks the listed parameters against the export, so a wrong row still compiles and
// breaks the call.
#define QDX_JSRT_STUB(name, parameters, arguments)                                                          \
    JsErrorCode name##Stub parameters {                                                                     \
        void* address = platform::jsrt::GetEngineExport(GetChakraModule(), #name);                          \
        if (address == nullptr) return JsErrorFatal;                                                        \
        const auto bound = reinterpret_cast<JsErrorCode(*) parameters>(address);                            \
        name.Bind(bound);                                                                                   \
        return bound arguments;                                                                             \
    }
QDX_JSRT_ENTRIES(QDX_JSRT_STUB)
#undef QDX_JSRT_STUB

void GetCurrentThreadStackLimitsStub(ULONG_PTR* lowLimit, ULONG_PTR* highLimit) {
    void* address = platform::jsrt::GetEngineExport(GetKernel32Module(), "GetCurrentThreadStackLimits");
    // Zero limits tell the caller that no export was found; the entry stays unbound, so the next
    // call looks again.
    if (address == nullptr) {
        *lowLimit = 0;
        *highLimit = 0;
        CORE_LOG(5, L"Failed to get procedure address for GetCurrentThreadStackLimits from Kernel32.dll");
        return;
    }
    const auto function = reinterpret_cast<void (*)(ULONG_PTR*, ULONG_PTR*)>(address);
    GetCurrentThreadStackLimits.Bind(function);
    function(lowLimit, highLimit);
}

}  // namespace

// constinit rules out a run-time initialiser, so the entries are usable from other objects' static
// constructors.
#define QDX_JSRT_DEFINE(name, parameters, arguments) constinit JsRTEntry<JsErrorCode parameters> name{&name##Stub};
QDX_JSRT_ENTRIES(QDX_JSRT_DEFINE)
#undef QDX_JSRT_DEFINE

constinit JsRTEntry<void(ULONG_PTR*, ULONG_PTR*)> GetCurrentThreadStackLimits{&GetCurrentThreadStackLimitsStub};

}  // namespace Corvane::Script
