#pragma once

#include <cstdint>
#include <filesystem>

namespace platform {

// Free bytes of the volume holding `path` (all of them, not only the caller's share); false when it cannot be read.
bool GetVolumeFreeBytes(const std::filesystem::path& path, std::uint64_t& freeBytes) noexcept;

}  // namespace platform
