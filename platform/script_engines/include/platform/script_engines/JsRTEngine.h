#pragma once

#include "platform/script_engines/JsRT.h"

#include <cstdint>
#include <string>

// The JsRT engine module: JsRT functions over JavaScriptCore, whose runtime library is loaded from the one path the
// build took from its package (never searched, never linked). A module answers an export by name once the engine
// symbols that function needs resolved. The "kernel" module answers GetCurrentThreadStackLimits.
//
// What the engine does differently from the published API: JsCollectGarbage and JsIdle only ask for a collection
// (JsIdle's tick is always 0); JsStartDebugging answers JsErrorNotImplemented; useStrictRules is ignored; a
// collected object's before-collect callback runs when a thread next makes its context current, never inside the
// engine's finalizer; disposing a runtime runs every callback still pending or registered first, and engine calls
// made from them fail without reaching the engine.
namespace platform::jsrt {

class EngineModule;

// A new load of the engine library; null when it cannot be loaded. The caller keeps it for the process's life.
const EngineModule* LoadEngineModule() noexcept;
// The module of the thread-stack query.
const EngineModule* LoadKernelModule() noexcept;
// The address of the export, or null (no such export, or a symbol it needs is missing).
void* GetEngineExport(const EngineModule* module, const char* name) noexcept;

using ULONG_PTR = std::uintptr_t;
// The calling thread's stack: its lowest and one-past-highest address.
void GetCurrentThreadStackLimits(ULONG_PTR* lowLimit, ULONG_PTR* highLimit) noexcept;

// --- Test hooks ---
// Loads the engine library from `path` instead (a missing file makes the module unavailable); empty: the default.
void SetEngineLibraryPathForTesting(const std::string& path);
// The export of this name is missing from modules loaded afterwards; empty: none.
void HideEngineExportForTesting(const std::string& name);
// How many times an export of this name was looked up.
std::uint32_t EngineExportLookupsForTesting(const std::string& name);
// The source context and name JsRunScript received last on this thread.
JsSourceContext LastSourceContextForTesting() noexcept;
std::wstring LastSourceNameForTesting();
// Acts as if the engine had collected the object (on the thread that has its context current): the object keeps
// no external data, and its before-collect callback runs now. JsErrorInvalidArgument when it has none.
JsErrorCode DeliverCollectionForTesting(JsValueRef object) noexcept;

}  // namespace platform::jsrt
