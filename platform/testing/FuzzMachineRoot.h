#pragma once
// Fuzz-target support: a private machine root for one fuzzing process. On first use a fresh temporary folder
// becomes $QDX_MACHINE_ROOT (with $HOME and the XDG folders inside it), so that nothing a target reaches - the log's
// settings in the registry store, trace sessions, trusted roots - is the real machine's; it is removed when the
// process ends. Readers that only take a file get the input written into its input folder. Header-only, so any
// library's fuzz target can use it; call Path() before the code under test runs.

#include "platform/process/EnvironmentVariables.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <system_error>

namespace platform::testing {

class FuzzMachineRoot {
public:
    static const std::filesystem::path& Path() { return Instance().root_; }

    // Replaces the file `name` in the input folder with `bytes`; its path.
    static std::filesystem::path Write(const std::string& name, std::span<const std::uint8_t> bytes) {
        const std::filesystem::path file = Instance().inputs_ / name;
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) std::abort();
        return file;
    }

    // Empties the input folder, so that no run sees the files of another.
    static void ClearInputs() {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(Instance().inputs_, ignored)) {
            std::filesystem::remove_all(entry.path(), ignored);
        }
    }

    FuzzMachineRoot(const FuzzMachineRoot&) = delete;
    FuzzMachineRoot& operator=(const FuzzMachineRoot&) = delete;

private:
    static FuzzMachineRoot& Instance() {
        static FuzzMachineRoot root;
        return root;
    }

    FuzzMachineRoot() {
        std::random_device random;
        for (;;) {
            root_ = std::filesystem::temp_directory_path() / ("qdx-fuzz-" + std::to_string(random()));
            std::error_code error;
            if (std::filesystem::create_directory(root_, error)) break;
            if (error) std::abort();
        }
        inputs_ = root_ / "fuzz-input";
        std::filesystem::create_directory(inputs_);
        WriteEnvironmentVariable("QDX_MACHINE_ROOT", root_.string());
        WriteEnvironmentVariable("HOME", (root_ / "home/user").string());
        WriteEnvironmentVariable("XDG_CONFIG_HOME", (root_ / "home/user/.config").string());
        WriteEnvironmentVariable("XDG_DATA_HOME", (root_ / "home/user/.local/share").string());
    }

    ~FuzzMachineRoot() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::filesystem::path root_;
    std::filesystem::path inputs_;
};

}  // namespace platform::testing
