/*
 * Looks up files that were linked into the program as a table in a section of their own. The
 * linker's start and stop symbols bound the table, and FindEmbeddedFile walks it by name, ignoring
 * ASCII case. The returned spans point straight at the program's data; nothing is copied.
 */
#include "platform/embedded/EmbeddedFiles.h"

#include "platform/text/AsciiText.h"

// Weak: a program without embedded files has no such section, and the symbols stay null.
extern "C" {
extern const platform::EmbeddedFileEntry __start_qdx_embedded_files[] __attribute__((weak, visibility("hidden")));
extern const platform::EmbeddedFileEntry __stop_qdx_embedded_files[] __attribute__((weak, visibility("hidden")));
}

namespace platform {
namespace {

bool SameNameIgnoringCase(std::string_view a, const char* b) noexcept {
    return b != nullptr && EqualsIgnoringAsciiCase(a, std::string_view(b));
}

}  // namespace

std::span<const EmbeddedFileEntry> EmbeddedFileTable() noexcept {
    const EmbeddedFileEntry* first = __start_qdx_embedded_files;
    const EmbeddedFileEntry* last = __stop_qdx_embedded_files;
    // Covers null symbols and an empty section, so callers can loop over the result without a
    // check.
    if (first == nullptr || last == nullptr || last <= first) return {};
    return {first, static_cast<std::size_t>(last - first)};
}

std::optional<std::span<const std::uint8_t>> FindEmbeddedFile(std::string_view name) noexcept {
    if (name.empty()) return std::nullopt;
    for (const EmbeddedFileEntry& entry : EmbeddedFileTable()) {
        if (!SameNameIgnoringCase(name, entry.name)) continue;
        // The first matching name decides: if its data is empty, the search ends as not found.
        if (entry.begin == nullptr || entry.end <= entry.begin) return std::nullopt;
        return std::span<const std::uint8_t>(entry.begin, static_cast<std::size_t>(entry.end - entry.begin));
    }
    return std::nullopt;
}

}  // namespace platform
