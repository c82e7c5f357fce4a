// Stands in for `install` in the setup program's tests. It writes what it was started with into the file named by
// $QDX_STANDIN_RECORD (its own path, each argument, then "beside: <name>" for each entry of its folder, one a
// line), optionally waits until its standard input ends ($QDX_STANDIN_WAIT_FOR_INPUT), and ends with the code in
// $QDX_STANDIN_EXIT_CODE (0 when unset) through the exit-code channel, as `install` does.
#include "platform/process/ExitCode.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (const char* record = std::getenv("QDX_STANDIN_RECORD")) {
        std::ofstream out(record, std::ios::trunc);
        std::error_code error;
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
        out << self.string() << '\n';
        for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
        // What lies beside it, so a test sees the unpacked payload while the folder still exists.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(self.parent_path(), error)) {
            out << "beside: " << std::filesystem::relative(entry.path(), self.parent_path(), error).string() << '\n';
        }
    }
    if (std::getenv("QDX_STANDIN_WAIT_FOR_INPUT") != nullptr) {
        // Tells the test that the record is complete before it blocks.
        std::cout << "recorded" << std::endl;
        std::string ignored;
        while (std::getline(std::cin, ignored)) {
        }
    }
    std::int32_t code = 0;
    if (const char* text = std::getenv("QDX_STANDIN_EXIT_CODE")) code = static_cast<std::int32_t>(std::strtol(text, nullptr, 10));
    return platform::FinishProcess(code);
}
