#pragma once

#include "platform/script_engines/ActiveScript.h"

// The in-process class table of script engines: every class is Duktape behind the Active Scripting interfaces.
// Tests remove classes to drive a host's fallbacks.
namespace platform {

// {1B7CD997-E5FF-4932-A7A6-2A9E636DA385}
inline constexpr CLSID CLSID_ChakraActiveScript = {0x1B7CD997u, 0xE5FF, 0x4932,
                                                   {0xA7, 0xA6, 0x2A, 0x9E, 0x63, 0x6D, 0xA3, 0x85}};
// {16D51579-A30B-4C8B-A276-0FF4DC41E755}
inline constexpr CLSID CLSID_JScript9 = {0x16D51579u, 0xA30B, 0x4C8B, {0xA2, 0x76, 0x0F, 0xF4, 0xDC, 0x41, 0xE7, 0x55}};
// {F414C260-6AC0-11CF-B6D1-00AA00BBBB58}: the class the ProgID "jscript" names.
inline constexpr CLSID CLSID_JScript = {0xF414C260u, 0x6AC0, 0x11CF, {0xB6, 0xD1, 0x00, 0xAA, 0x00, 0xBB, 0xBB, 0x58}};

// A new engine of the class, asked for the interface. REGDB_E_CLASSNOTREG for a class not in the table.
HRESULT CreateScriptEngine(REFCLSID classId, REFIID iid, void** object) noexcept;
inline constexpr HRESULT CO_E_CLASSSTRING = MakeHResult(0x800401F3u);

// The class of a ProgID ("jscript", compared without case); CO_E_CLASSSTRING when unknown or removed.
HRESULT ScriptEngineClassFromProgId(const wchar_t* progId, CLSID* classId) noexcept;

// Test hooks: remove a class (or the ProgID entry of "jscript") from the table, and put every entry back.
void RemoveScriptEngineClass(REFCLSID classId) noexcept;
void RemoveScriptEngineProgId() noexcept;
void RestoreScriptEngineClasses() noexcept;

}  // namespace platform
