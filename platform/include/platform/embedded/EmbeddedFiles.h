#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// Files a program carries inside its own image, standing in for the FILE resources of a Windows program. The
// build links each one in with an entry of the table below, kept in the ELF section "qdx_embedded_files"; the
// linker's __start_/__stop_ symbols of that section bound the table.
namespace platform {

// One row of the table, as the build's generated source lays it out.
struct EmbeddedFileEntry {
    const char* name;
    const std::uint8_t* begin;
    const std::uint8_t* end;
};

// The bytes of the embedded file whose name matches `name` without regard to ASCII case; nothing when the program
// carries no such file or it is empty.
std::optional<std::span<const std::uint8_t>> FindEmbeddedFile(std::string_view name) noexcept;

// Every row of this program's table (empty when it has none).
std::span<const EmbeddedFileEntry> EmbeddedFileTable() noexcept;

}  // namespace platform
