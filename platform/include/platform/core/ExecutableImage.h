#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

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

// The same read from the file of a program that is not loaded: the first such note in the note segments of the
// 64-bit ELF program open as `fd`, read with exact reads (never mapped), only from its first `limit` bytes (a signed
// file's content ends where its signature starts) and from note segments of at most 64 KiB. False when the file is
// no such program, the note is not there or lies beyond `limit`.
bool ReadImageFileNote(int fd, std::uint64_t limit, std::string_view owner, std::uint32_t type,
                       std::vector<std::byte>& descriptor);

// The value of `name` in a version note's descriptor (owner "QDX", type 1: NUL-terminated texts in pairs, name then
// value); empty when the name is not there.
std::optional<std::string_view> VersionNoteText(std::span<const std::byte> descriptor, std::string_view name) noexcept;

}  // namespace platform
