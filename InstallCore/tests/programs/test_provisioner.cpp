// Test program standing in for the provisioner: appends one line per argument to the file named in
// $QDX_TEST_PROVISIONER_LOG ("arg=<text>") and the side-loading value it sees ("sideloading=<value>", -1 when
// there is none), writes $QDX_TEST_PROVISIONER_OUTPUT to standard output (with "\n"
// between lines as given), then ends with the code in $QDX_TEST_PROVISIONER_EXIT (default 0). With
// $QDX_TEST_PROVISIONER_BLOCK naming a FIFO it first waits until the test opens and closes the FIFO's other end.
#include "platform/core/UniqueFd.h"
#include "platform/process/ExitCode.h"
#include "platform/registry/Registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (const char* block = std::getenv("QDX_TEST_PROVISIONER_BLOCK")) {
        const platform::UniqueFd fifo(::open(block, O_RDONLY | O_CLOEXEC));
        char byte = 0;
        while (fifo && ::read(fifo.Get(), &byte, 1) > 0) {
        }
    }
    if (const char* logPath = std::getenv("QDX_TEST_PROVISIONER_LOG")) {
        if (std::FILE* log = std::fopen(logPath, "a")) {
            for (int i = 1; i < argc; ++i) std::fprintf(log, "arg=%s\n", argv[i]);
            long long value = -1;
            platform::HKEY key = nullptr;
            if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE,
                                       L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\AppModelUnlock", 0,
                                       platform::KEY_QUERY_VALUE | platform::KEY_WOW64_64KEY, &key) == 0) {
                std::uint32_t data = 0;
                platform::DWORD size = sizeof(data);
                if (platform::RegQueryValueEx(key, L"AllowAllTrustedApps", nullptr, nullptr,
                                              reinterpret_cast<std::uint8_t*>(&data), &size) == 0) {
                    value = data;
                }
                platform::RegCloseKey(key);
            }
            std::fprintf(log, "sideloading=%lld\n", value);
            std::fclose(log);
        }
    }
    if (const char* output = std::getenv("QDX_TEST_PROVISIONER_OUTPUT")) {
        std::fputs(output, stdout);
        std::fflush(stdout);
    }
    const char* code = std::getenv("QDX_TEST_PROVISIONER_EXIT");
    return platform::FinishProcess(code == nullptr ? 0 : static_cast<std::int32_t>(std::strtoll(code, nullptr, 10)));
}
