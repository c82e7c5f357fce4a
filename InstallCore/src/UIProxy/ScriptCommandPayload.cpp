#include "InstallCore/src/UIProxy/ScriptCommandPayload.h"

#include "Integration/core_log.h"

namespace InstallCore {
namespace {

constexpr wchar_t kFunction[] = L"function";
constexpr wchar_t kParams[] = L"params";

}  // namespace

ScriptCommandPayload::ScriptCommandPayload(const std::wstring& function, const wchar_t* const* arguments,
                                           unsigned count) {
    SetString(kFunction, function);
    for (unsigned i = 0; i < count && arguments != nullptr; ++i) {
        AppendToArray(kParams, arguments[i] != nullptr ? arguments[i] : L"", L"");
    }
}

std::wstring ScriptCommandPayload::GetFunctionName() const {
    std::wstring name;
    if (!GetString(kFunction, name)) {
        CORE_LOG(4, L"Failed to get script function name");
        name.clear();
    }
    return name;
}

std::vector<std::wstring> ScriptCommandPayload::GetParameters() const {
    std::vector<std::wstring> parameters;
    if (!GetStringArray(kParams, parameters, L"")) {
        CORE_LOG(4, L"Failed to get script parameters");
        parameters.clear();
    }
    return parameters;
}

}  // namespace InstallCore
