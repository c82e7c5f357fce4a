// Test program: the maker's older product as the migration meets it.
//   zrt_test_product --hold-update   holds the older product's update event until stdin ends; prints
//                                    "status=<last error>" once it holds it.
//   zrt_test_product <arguments>     its uninstaller: writes "<own folder>/zrt-ran" ("pid=<pid>", one
//                                    "arg=<argument>" line each, then what it found of the installer's marks:
//                                    "uninstall_event=<open status>" and "in_progress=<UnInstallInProgress or
//                                    -1>"), then follows "<own folder>/zrt-behaviour":
//                                    "delay_ms=<n>" (uninstall time), "exit_code=<n>", "hang=1" (runs until the
//                                    test sets "Global\\zrt-test-product-release", or ends at once when nobody
//                                    holds that event).
#include "platform/event/NamedEvent.h"
#include "platform/native/Wait.h"
#include "platform/process/ExitCode.h"
#include "platform/process/ProcessInfo.h"
#include "platform/registry/Registry.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

constexpr const wchar_t* kUpdateEvent = L"Global\\{69F76ED8-5331-47BA-96D9-432ED6029219}default";
constexpr const wchar_t* kUninstallEvent = L"Global\\{1DC28403-5BF7-4B2F-A826-EE5336CDFBBD}_uninstall";

// The installer's "UnInstallInProgress" mark, -1 when it is missing.
long long UninstallInProgress() {
    platform::HKEY key = nullptr;
    if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvane\\HVC", 0,
                               platform::KEY_READ | platform::KEY_WOW64_64KEY, &key) != platform::ERROR_SUCCESS) {
        return -1;
    }
    platform::DWORD value = 0;
    platform::DWORD type = 0;
    platform::DWORD bytes = sizeof value;
    const auto status = platform::RegQueryValueEx(key, L"UnInstallInProgress", nullptr, &type,
                                                  reinterpret_cast<std::uint8_t*>(&value), &bytes);
    platform::RegCloseKey(key);
    return status == platform::ERROR_SUCCESS && type == platform::REG_DWORD ? static_cast<long long>(value) : -1;
}

int HoldUpdate() {
    platform::NamedEvent update = platform::NamedEvent::Create(kUpdateEvent, true, false);
    std::printf("status=%u\n", static_cast<unsigned>(update.Status()));
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
    }
    return platform::FinishProcess(update ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--hold-update") == 0) return HoldUpdate();
    const std::filesystem::path folder = platform::CurrentExecutablePath().parent_path();
    {
        std::ofstream ran(folder / "zrt-ran");
        ran << "pid=" << ::getpid() << "\n";
        for (int i = 1; i < argc; ++i) ran << "arg=" << argv[i] << "\n";
        ran << "uninstall_event=" << platform::NamedEvent::Open(kUninstallEvent).Status() << "\n";
        ran << "in_progress=" << UninstallInProgress() << "\n";
    }
    std::uint32_t delayMs = 0;
    int exitCode = 0;
    bool hang = false;
    std::ifstream behaviour(folder / "zrt-behaviour");
    for (std::string line; std::getline(behaviour, line);) {
        if (line.rfind("delay_ms=", 0) == 0) delayMs = static_cast<std::uint32_t>(std::stoul(line.substr(9)));
        if (line.rfind("exit_code=", 0) == 0) exitCode = std::stoi(line.substr(10));
        if (line == "hang=1") hang = true;
    }
    if (delayMs > 0) platform::Sleep(delayMs);
    if (hang) {
        platform::NamedEvent release = platform::NamedEvent::Open(L"Global\\zrt-test-product-release");
        if (release) release.Wait(platform::NamedEvent::kInfinite);
    }
    return platform::FinishProcess(exitCode);
}
