#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Version information inside program and library files, read without loading them:
// - PE files: the RT_VERSION resource (PE headers, section table, resource directory tree);
// - ELF files: the version note our build writes (owner "QDX", type 1), whose descriptor holds NUL-terminated UTF-8
//   texts in pairs, name then value ("ProductVersion", "1.2.3.4", ...). It is turned into the same version block a
//   PE file carries, so every reader of version blocks serves both.
namespace core_tech::v1 {

inline constexpr char version_note_owner[] = "QDX";
inline constexpr std::uint32_t version_note_type = 1;

// Random access to the bytes of an image.
class image_source {
public:
    virtual ~image_source() = default;
    virtual std::uint64_t size() const noexcept = 0;
    // Exactly `length` bytes at `offset`; false when they lie outside the image or cannot be read.
    virtual bool read(std::uint64_t offset, void* buffer, std::size_t length) const noexcept = 0;
};

class memory_image_source final : public image_source {
public:
    explicit memory_image_source(std::span<const std::byte> bytes) noexcept : bytes_(bytes) {}
    std::uint64_t size() const noexcept override { return bytes_.size(); }
    bool read(std::uint64_t offset, void* buffer, std::size_t length) const noexcept override;

private:
    std::span<const std::byte> bytes_;
};

// Which resource language a PE read prefers: language-neutral first (FILE_VER_GET_NEUTRAL), or `user_language`
// first (FILE_VER_GET_LOCALISED); either way any language is taken when the preferred one is missing.
struct version_read_options {
    bool localised = false;
    std::uint16_t user_language = 0;
};

// The version block of an image (a PE resource is at most 64 KiB). 0 on success, else a Win32 error:
// ERROR_RESOURCE_DATA_NOT_FOUND (1812) for a PE file without resources, ERROR_RESOURCE_TYPE_NOT_FOUND (1813) for
// a file without version information, ERROR_BAD_EXE_FORMAT (193) for a file that is neither PE nor ELF or whose
// tables do not hold together. Throws std::bad_alloc.
std::uint32_t read_image_version_block(const image_source& image, const version_read_options& options,
                                       std::vector<std::byte>& block);

// The name/value pairs of a version note's descriptor (a pair without a value is dropped).
std::vector<std::pair<std::wstring, std::wstring>> parse_version_note(std::span<const std::byte> descriptor);

// The version block made from a version note's descriptor; `file_type` goes into the fixed information.
std::vector<std::byte> version_block_from_note(std::span<const std::byte> descriptor, std::uint32_t file_type);

// "a.b.c.d" as the two double words of the fixed information (missing parts 0); false unless the text is one to
// four decimal numbers of at most 65535 separated by dots.
bool parse_four_part_version(std::wstring_view text, std::uint32_t& most_significant,
                             std::uint32_t& least_significant) noexcept;

}  // namespace core_tech::v1
