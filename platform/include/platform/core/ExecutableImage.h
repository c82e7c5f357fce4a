#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

// The address at which the running program's image is mapped: the counterpart of the executable's module handle
// (GetModuleHandleW with a null name), which on Windows is the image's base address. Null when it cannot be found.
const void* ExecutableImageBase() noexcept;

// The descriptor of an ELF note in a loaded image, read from memory: what the loaded code carries, even when its
// file was replaced or removed since it was loaded.
struct LoadedImageNote {
    const std::byte* data = nullptr;
    std::size_t size = 0;
};

// The first note with this owner name and type in the note segments of the loaded object that contains
// `addressInImage` (null: the program itself). False when the object or the note is not there.
bool FindLoadedImageNote(const void* addressInImage, std::string_view owner, std::uint32_t type,
                         LoadedImageNote& note) noexcept;

}  // namespace platform
