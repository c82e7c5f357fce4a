#pragma once
// Fuzz-target support for readers that only take a file: one private temporary folder per fuzzing process, made
// on first use and removed when the process ends. Header-only, so any library's fuzz target can use it.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <system_error>

namespace platform::testing {

class FuzzScratchFolder {
public:
    static const std::filesystem::path& Path() {
        static const FuzzScratchFolder folder;
        return folder.path_;
    }

    // Replaces the file `name` in the folder with `bytes`; its path.
    static std::filesystem::path Write(const std::string& name, std::span<const std::uint8_t> bytes) {
        const std::filesystem::path file = Path() / name;
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) std::abort();
        return file;
    }

    // Removes what a run left in the folder, so that no run sees the files of another.
    static void Clear() {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(Path(), ignored)) {
            std::filesystem::remove_all(entry.path(), ignored);
        }
    }

    FuzzScratchFolder(const FuzzScratchFolder&) = delete;
    FuzzScratchFolder& operator=(const FuzzScratchFolder&) = delete;

private:
    FuzzScratchFolder() {
        std::random_device random;
        for (;;) {
            path_ = std::filesystem::temp_directory_path() / ("qdx-fuzz-" + std::to_string(random()));
            std::error_code error;
            if (std::filesystem::create_directory(path_, error)) return;
            if (error) std::abort();
        }
    }

    ~FuzzScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    std::filesystem::path path_;
};

}  // namespace platform::testing
