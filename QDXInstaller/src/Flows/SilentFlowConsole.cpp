// The console texts of the silent flow.
#include "InstallCore/src/Utility/JSONParser.h"
#include "platform/text/AsciiText.h"
#include "Integration/core_log.h"
#include "QDXInstaller/src/Flows/ConsoleOutput.h"
#include "QDXInstaller/src/Flows/SilentFlow.h"
#include "core_tech/format.h"

#include <vector>

namespace Installer {
namespace {

struct ConsoleText {
    const char* event;
    const wchar_t* text;
};

constexpr ConsoleText kConsoleTexts[] = {
    {"OS.Check.Started", L"Checking for OS requirements..."},
    {"OS.Check.Succeeded", L"OS requirements are met."},
    {"OverInstall.Check.Started", L"Checking if the product has been installed..."},
    {"OverInstall.Check.Succeeded", L"Product isn't installed."},
    {"OverInstall.Check.Failed", L"Product has already been installed."},
    {"Internal.Product.Check.Started", L"Checking for incompatible Corvane software..."},
    {"Internal.Product.Check.Succeeded", L"No incompatible Corvane software found."},
    {"External.Product.Check.Started", L"Checking for incompatible Antivirus software..."},
    {"External.Product.Check.Succeeded", L"No incompatible Antivirus software found."},
    {"Install.Started", L"Start installation..."},
    {"Install.Succeeded", L"Installation was successful."},
    {"Install.Failed", L"Installation was unsuccessful."},
    {"OverInstall.Started", L"Start over-installation..."},
    {"OverInstall.Succeeded", L"Over-installation was successful."},
    {"OverInstall.Failed", L"Over-installation was unsuccessful."},
    {"Cleanup.Started", L"Start cleanup..."},
    {"Cleanup.Completed", L"Cleanup completed."},
    {"Cleanup.Failed", L"Cleanup failed."},
};

const wchar_t* OsReason(std::int32_t error) {
    switch (error) {
    case 1: return L"Windows Server isn't supported";
    case 2:
    case 3: return L"Windows 10's October 2018 Update (Redstone 5) is required";
    case 4: return L"Windows 32-bit is not supported";
    case 5: return L"Windows 11 is required";
    default: return nullptr;
    }
}

const wchar_t* ProgressTypeText(std::int32_t type) {
    switch (type) {
    case 2: return L"Download files";
    case 3: return L"Extracting files";
    case 5: return L"Launching product";
    default: return L"Installing files";
    }
}

bool SameName(const std::string& name, const char* event) {
    std::string lowered = name;
    std::string wanted = event;
    platform::FoldAsciiInPlace(lowered);
    platform::FoldAsciiInPlace(wanted);
    return lowered == wanted;
}

}  // namespace

std::wstring SilentFlow::PrintFlowEvent(const std::string& eventName, const std::wstring& payload) {
    for (const ConsoleText& entry : kConsoleTexts) {
        if (SameName(eventName, entry.event)) return entry.text;
    }
    InstallCore::JSONParser document;
    if (SameName(eventName, "OS.Check.Failed")) {
        std::wstring text = L"OS requirements are not met:";
        std::int32_t error = 0;
        if (document.Parse(payload) && document.GetInt(L"error", error)) {
            if (const wchar_t* reason = OsReason(error)) text += std::wstring(L" ") + reason;
        }
        return text;
    }
    if (SameName(eventName, "External.Product.Check.Failed") || SameName(eventName, "Internal.Product.Check.Failed")) {
        std::wstring text = L"Incompatible software found:";
        std::vector<std::wstring> names;
        if (document.Parse(payload) && document.GetStringArray(L"incompatible_products", names, L"")) {
            for (const std::wstring& name : names) text += L" " + name;
        }
        return text;
    }
    return {};
}

std::wstring SilentFlow::ProgressLine(const std::wstring& payload) {
    InstallCore::JSONParser document;
    if (!document.Parse(payload)) return {};
    std::int32_t type = 0;
    if (!document.GetInt(L"type", type)) {
        type = 0;
        CORE_LOG(2, L"Progress type is undefine. Invalid data: %ls", payload.c_str());
    }
    std::int32_t percent = 0;
    if (!document.GetInt(L"progress_percent", percent)) {
        percent = 0;
        CORE_LOG(2, L"Progress percentage is undefine. Invalid data: %ls", payload.c_str());
    }
    return core_tech::v1::format_wide_flagged(L"Installation is in progress: %d%% (%ls)", percent,
                                              ProgressTypeText(type));
}

void SilentFlow::PrintProgress(const std::wstring& payload) {
    ConsoleOutput::WriteLine(ConsoleOutput::Stream::Output, ProgressLine(payload));
}

}  // namespace Installer
