#include "InstallCore/src/InstallEngine/EnvSubstitution.h"

#include "platform/native/Environment.h"
#include "platform/process/EnvironmentVariables.h"
#include "platform/text/TextEncoding.h"

#include <array>
#include <optional>

namespace InstallCore {
namespace {

// Longest machine value taken, in characters with the terminator.
constexpr std::size_t kMachineValueLimit = 4096;

// The machine's own value of a Windows variable (WINDIR, PROGRAMFILES ...; names without regard to case, as
// Windows compares them). Processes here do not inherit those, so scripts written for them still find them.
std::optional<std::wstring> MachineVariable(const std::wstring& name) {
    const std::wstring reference = L"%" + name + L"%";
    std::array<wchar_t, kMachineValueLimit> expanded{};
    if (!platform::ExpandEnvironmentStringsForUserW(nullptr, reference.c_str(), expanded.data(),
                                                    static_cast<platform::DWORD>(expanded.size())) ||
        reference == expanded.data()) {
        return std::nullopt;
    }
    return std::wstring(expanded.data());
}

}  // namespace

std::wstring EnvSubstitution::Substitute(const std::wstring& arguments, XMLUpdater::v3::CSubstitutionManager*) {
    // A name with '=', '%' or NUL can name no variable.
    if (arguments.empty() || arguments.find_first_of(std::wstring(L"=%\0", 3)) != std::wstring::npos) return {};
    const std::optional<std::string> value = platform::ReadEnvironmentVariable(platform::WideToUtf8(arguments).c_str());
    if (!value) return MachineVariable(arguments).value_or(std::wstring());
    // The text up to its first NUL, as a fixed buffer would hold it; references in it stay as they are.
    return platform::Utf8ToWide(value->substr(0, value->find('\0')));
}

}  // namespace InstallCore
