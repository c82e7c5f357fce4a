/*
 * Declares the reference-counted error object for a script site, filled once by its constructor.
 */
#pragma once

#include "platform/script_engines/ActiveScript.h"

#include <atomic>
#include <string>

namespace platform::duktape {

// What OnScriptError receives for one Duktape error.
class DuktapeScriptError final : public IActiveScriptError {
public:
    // line: zero-based, or -1 when the error carries none.
    DuktapeScriptError(std::wstring description, std::int64_t line, std::wstring lineText);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;
    HRESULT GetExceptionInfo(EXCEPINFO* info) override;
    HRESULT GetSourcePosition(std::uint32_t* context, std::uint32_t* line, std::int32_t* column) override;
    HRESULT GetSourceLineText(BSTR* text) override;

private:
    // Private, so the object cannot live on the stack and ends through Release.
    ~DuktapeScriptError() = default;
    // The creator owns this first reference and must release it.
    std::atomic<std::uint32_t> references_{1};
    std::wstring description_;
    // 64 bits hold every unsigned 32-bit line number as well as -1.
    std::int64_t line_;
    std::wstring lineText_;
};

}  // namespace platform::duktape
