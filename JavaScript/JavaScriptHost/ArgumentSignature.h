#pragma once

#include "JavaScript/JavaScriptHost/ScriptVariable.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The argument signatures of script methods: one 32-bit entry per parameter, the required type in the low 24 bits,
// bit 24 for an optional parameter, the whole top byte for "any type" (which is therefore optional too).
namespace Corvane::Script {

inline constexpr std::uint32_t kArgString = ScriptVariableType_String;
inline constexpr std::uint32_t kArgBool = ScriptVariableType_Bool;
inline constexpr std::uint32_t kArgInt = ScriptVariableType_Int;
inline constexpr std::uint32_t kArgObject = ScriptVariableType_Object;
inline constexpr std::uint32_t kArgOptional = 0x01000000u;
inline constexpr std::uint32_t kArgAny = 0xFF000000u;

// The number of leading arguments matched; throws std::logic_error "Incorrect number of parameters or invalid
// types. Number of parameters passed: <argc>" otherwise. Arguments beyond the table are ignored.
std::uint32_t CheckArguments(const std::uint32_t* table, std::size_t tableLength, std::uint32_t argc,
                             const ScriptVariable* argv);
template <std::size_t N>
std::uint32_t CheckArguments(const std::uint32_t (&table)[N], std::uint32_t argc, const ScriptVariable* argv) {
    return CheckArguments(table, N, argc, argv);
}

// One string argument: its text (null for a null string), or a copy (empty for a null string).
const wchar_t* GetStringArgumentPointer(std::uint32_t argc, const ScriptVariable* argv);
std::wstring GetStringArgument(std::uint32_t argc, const ScriptVariable* argv);
// A string and any value: the name's text and, when a second argument came, a copy of it.
const wchar_t* GetNameValueArguments(std::uint32_t argc, const ScriptVariable* argv, ScriptVariable& value);

}  // namespace Corvane::Script
