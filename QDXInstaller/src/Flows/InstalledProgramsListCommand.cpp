#include "QDXInstaller/src/Flows/InstalledProgramsListCommand.h"

#include "InstallCore/src/UIProxy/UIHostLauncher.h"
#include "Integration/core_log.h"
#include "core-tech-mini/Registry/CRegKey.h"
#include "platform/text/TextEncoding.h"

#include <cstdint>

namespace Installer {

std::vector<std::string> InstalledProgramsListCommand::ReadCommand() {
    CoreTech_mini::CRegKey key;
    if (key.Open(platform::HKEY_LOCAL_MACHINE, kKey, platform::KEY_READ) != platform::ERROR_SUCCESS) return {};
    platform::DWORD type = 0;
    platform::DWORD bytes = 0;
    if (key.QueryValue(kValue, &type, nullptr, &bytes) != platform::ERROR_SUCCESS || type != platform::REG_MULTI_SZ) {
        return {};
    }
    std::vector<std::uint8_t> data(bytes);
    if (key.QueryValue(kValue, &type, data.data(), &bytes) != platform::ERROR_SUCCESS) return {};
    const std::wstring multi = platform::Utf16LeBytesToWide(data.data(), bytes);
    std::vector<std::string> arguments;
    std::wstring::size_type start = 0;
    while (start < multi.size()) {
        const std::wstring::size_type end = multi.find(L'\0', start);
        const std::wstring element = multi.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (element.empty()) break;  // the list ends at the first empty element
        arguments.push_back(platform::WideToUtf8(element));
        if (end == std::wstring::npos) break;
        start = end + 1;
    }
    if (arguments.empty() || arguments.front().empty() || arguments.front().front() != '/') return {};
    return arguments;
}

platform::Process InstalledProgramsListCommand::Start() {
    std::vector<std::string> arguments = ReadCommand();
    if (arguments.empty()) {
        CORE_LOG(4, L"No command to open the installed programs list; skipped");
        return {};
    }
    platform::ProcessOptions options;
    options.newSession = true;
    options.exitCodeChannel = false;
    const std::string program = arguments.front();
    arguments.erase(arguments.begin());
    options.arguments = std::move(arguments);
    std::uint32_t uid = 0;
    std::string refusal;
    std::error_code error;
    platform::Process child =
        InstallCore::UIHostLauncher::StartAsHostUser(program, std::move(options), uid, refusal, error);
    if (!child.IsValid()) {
        if (!refusal.empty()) {
            CORE_LOG(4, L"Refused to open the installed programs list: %hs", refusal.c_str());
        } else {
            CORE_LOG(4, L"Failed to open the installed programs list. Error: %hs", error.message().c_str());
        }
        return {};
    }
    CORE_LOG(6, L"Opened the installed programs list as uid %u", uid);
    return child;
}

}  // namespace Installer
