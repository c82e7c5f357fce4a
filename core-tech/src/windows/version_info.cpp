/*
 * Turns version blocks into numeric versions and strings, taking them from an image file or from a
 * loaded module's note. The numeric version comes from the fixed data in the block's root. Strings
 * need a translation first: the block's string tables are listed, one is chosen by language and
 * code page, and each requested name is looked up in that table. File lookups try the neutral
 * block before the localised one. Exceptions caught on these paths are returned as error values.
 */
#include "core_tech/version_info.h"

#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "core_tech/image_version_reader.h"
#include "core_tech/path_helpers.h"
#include "core_tech/version_block.h"
#include "platform/core/ExecutableImage.h"
#include "platform/core/LastError.h"
#include "platform/language/UserLanguage.h"
#include "platform/loading/ImageFile.h"
#include "platform/text/TextEncoding.h"
#include "version_node.h"

#include <bit>
#include <cstring>
#include <cwchar>

static_assert(std::endian::native == std::endian::little, "version blocks are read in place as little-endian");

namespace core_tech::v1 {
namespace {

// Indexed by the request's kind, so the order of the names must match the numbering of the kinds.
constexpr const wchar_t* string_names[] = {
    L"Comments",       L"CompanyName",     L"FileDescription", L"FileVersion",   L"InternalName", L"LegalCopyright",
    L"LegalTrademarks", L"OriginalFilename", L"PrivateBuild",   L"ProductName",   L"ProductVersion", L"SpecialBuild",
};
constexpr std::uint16_t unicode_code_page = 1200;
// The low ten bits of a language id are the primary language: 0x0409 and 0x0809 both give 0x009,
// so they count as the same language in different regions.
constexpr std::uint16_t primary_language_mask = 0x3FF;
// The longest path built from the names above is 16 + 8 + 1 + 16 = 41 characters
// (OriginalFilename), or 42 with the terminator.
constexpr std::size_t query_characters = 64;

// Adapts an open ImageFile to the reader's interface. It holds only a reference, so the file must
// outlive it.
class file_source final : public image_source {
public:
    explicit file_source(const platform::ImageFile& file) noexcept : file_(file) {}
    std::uint64_t size() const noexcept override { return file_.Size(); }
    bool read(std::uint64_t offset, void* buffer, std::size_t length) const noexcept override {
        return file_.ReadAt(offset, buffer, length);
    }

private:
    const platform::ImageFile& file_;
};

// Recognises the result that version_strings_from_block gives when a block has no usable table,
// which get_file_version_strings treats as a reason to try the localised block.
bool is_no_string_table(std::error_code error) noexcept {
    return error == std::make_error_code(std::errc::no_message_available);
}

std::error_code query_version_strings(const std::byte* block, std::size_t size, const translation& chosen,
                                      version_string_request* requests, std::size_t count) noexcept {
    // Replaces whatever the requests held before, so that no old value can pass for a result.
    for (std::size_t i = 0; i < count; ++i) requests[i].value = make_generic_error(std::errc::no_message_available);
    for (std::size_t i = 0; i < count; ++i) {
        requests[i].value = query_version_string(block, size, chosen, version_string_name(requests[i].kind));
    }
    // Success means that the lookups were made, not that they found something. A missing string is
    // reported in its own request's value.
    return success_code();
}

}  // namespace

const wchar_t* version_string_name(std::uint32_t kind) noexcept {
    return kind < std::size(string_names) ? string_names[kind] : L"unknown";
}

outcome<std::vector<std::byte>> read_version_info(std::uint32_t flags, std::wstring_view path) noexcept {
    try {
        std::string narrow = platform::WideToUtf8(path);
        for (char& c : narrow) {
            // Replacing single bytes is correct after the conversion, because UTF-8 never uses the
            // backslash byte inside a multi-byte character.
            if (c == '\\') c = '/';
        }
        platform::ImageFile file;
        if (!file.Open(narrow)) return make_win32_error(platform::GetLastError());
        version_read_options options;
        // The neutral flag wins when both flags are given; with neither, the neutral block is read
        // as well.
        options.localised = (flags & FILE_VER_GET_LOCALISED) != 0 && (flags & FILE_VER_GET_NEUTRAL) == 0;
        options.user_language = platform::GetUserDefaultUILanguage();
        std::vector<std::byte> block;
        const std::uint32_t error = read_image_version_block(file_source(file), options, block);
        if (error != 0) {
            // Sets the last error as well as returning it, so both ways of reporting agree.
            platform::SetLastError(error);
            return make_win32_error(error);
        }
        return block;
    } catch (...) {
        return make_error_from_current_exception();
    }
}

outcome<file_version> get_file_version(std::wstring_view path) noexcept {
    const auto block = read_version_info(FILE_VER_GET_NEUTRAL, path);
    if (!block) return block.error();
    const void* value = nullptr;
    std::uint32_t length = 0;
    // A lone backslash selects the root node, whose value is the fixed version data.
    if (!ver_query_value(block->data(), block->size(), L"\\", &value, &length)) {
        return make_win32_error(platform::GetLastError());
    }
    // Checked before the copy, since the value's length was cut to fit its node. A root without a
    // value has length 0 and stops here.
    if (length != fixed_file_info_bytes) return make_generic_error(std::errc::message_size);
    fixed_file_info fixed;
    // Copied instead of cast, because a pointer into a byte block carries no promise of alignment.
    std::memcpy(&fixed, value, sizeof(fixed));
    if (fixed.signature != fixed_file_info_signature) return make_generic_error(std::errc::bad_message);
    auto high = [](std::uint32_t v) { return static_cast<std::uint16_t>(v >> 16); };
    auto low = [](std::uint32_t v) { return static_cast<std::uint16_t>(v & 0xFFFF); };
    file_version version;
    // Each 32-bit word packs two 16-bit numbers, the more significant one on top: 0x000A0002 gives
    // major 10 and minor 2.
    version.file_major = high(fixed.file_version_ms);
    version.file_minor = low(fixed.file_version_ms);
    version.file_build = high(fixed.file_version_ls);
    version.file_revision = low(fixed.file_version_ls);
    version.product_major = high(fixed.product_version_ms);
    version.product_minor = low(fixed.product_version_ms);
    version.product_build = high(fixed.product_version_ls);
    version.product_revision = low(fixed.product_version_ls);
    // The mask says which flag bits are valid; the others are dropped.
    version.flags = fixed.file_flags & fixed.file_flags_mask;
    version.os = fixed.file_os;
    version.type = fixed.file_type;
    version.subtype = fixed.file_subtype;
    version.date[0] = high(fixed.file_date_ms);
    version.date[1] = low(fixed.file_date_ms);
    version.date[2] = high(fixed.file_date_ls);
    version.date[3] = low(fixed.file_date_ls);
    return version;
}

std::error_code get_file_version_strings(const wchar_t* path, std::size_t length, version_string_request* requests,
                                         std::size_t count) noexcept {
    // An empty request succeeds without opening the file, even if the path is bad.
    if (count == 0) return success_code();
    const std::wstring_view name(path != nullptr ? path : L"", path != nullptr ? length : 0);
    const auto neutral = read_version_info(FILE_VER_GET_NEUTRAL, name);
    if (neutral) {
        const std::error_code result = version_strings_from_block(neutral->data(), neutral->size(), requests, count);
        // Only a block without string tables leads on to the localised attempt. Success or another
        // error is final.
        if (!is_no_string_table(result)) return result;
    } else if (neutral.error() != make_win32_error(ERROR_RESOURCE_TYPE_NOT_FOUND)) {
        return neutral.error();
    }
    const auto localised = read_version_info(FILE_VER_GET_LOCALISED, name);
    if (!localised) return localised.error();
    return version_strings_from_block(localised->data(), localised->size(), requests, count);
}

std::error_code get_module_version_string(module_handle module, version_string_request* requests,
                                          std::size_t count) noexcept {
    try {
        // A loaded module's own note is what runs: on Linux its file may have been replaced or removed since.
        platform::LoadedImageNote note;
        if (platform::FindLoadedImageNote(platform::ModuleImageAddress(module), version_note_owner, version_note_type,
                                          note)) {
            // Once a note is found its result is final; the file is not tried even if the note has
            // no strings. The block is local, which works because each request receives its own
            // string and not a pointer into the block.
            const auto block = version_block_from_note(std::span<const std::byte>(note.data, note.size), VFT_UNKNOWN);
            return version_strings_from_block(block.data(), block.size(), requests, count);
        }
        const auto path = get_module_file_name(module);
        if (!path) return path.error();
        return get_file_version_strings(path->c_str(), path->size(), requests, count);
    } catch (...) {
        return make_error_from_current_exception();
    }
}

namespace detail {

// The "StringFileInfo" child of the root, found the way the block is laid out; nothing when it is absent.
std::optional<version_node> find_string_file_info(const std::byte* block, std::size_t size) noexcept {
    const std::size_t limit = version_block_size(block, size);
    if (limit < 6) return std::nullopt;
    std::size_t offset = 6;
    while (true) {
        // The cursor moves by 2 only when at least 2 bytes remain, so it never passes `limit` and
        // the subtraction cannot wrap.
        if (limit - offset < 2) return std::nullopt;
        if (read_u16(block, offset) == 0) break;
        offset += 2;
    }
    // Steps over the terminator and padding to the value, then over the value. For the key
    // VS_VERSION_INFO the terminator is at 6 + 30 = 36, the value starts at align4(38) = 40, and
    // 52 bytes of fixed data put the first child at 92.
    offset = align4(offset + 2);
    // The root's value length is taken as bytes whatever its type field says, whereas
    // parse_version_node doubles it for text.
    offset = align4(offset + read_u16(block, 2));
    while (offset < limit) {
        const auto child = parse_version_node(block, limit, offset);
        if (!child) return std::nullopt;
        // The match here is case-sensitive, unlike the lookup in ver_query_value.
        if (version_key_equals(block, *child, L"StringFileInfo", false)) return child;
        offset = align4(child->end);
    }
    return std::nullopt;
}

// Lists the translations in block order, one for each string table whose key has eight characters.
// An absent StringFileInfo gives an empty list.
std::vector<translation> read_translations(const std::byte* block, std::size_t size) {
    std::vector<translation> translations;
    const auto info = find_string_file_info(block, size);
    if (!info) return translations;
    // The tables are expected right after the padded key; the node's own value length is not
    // consulted.
    std::size_t offset = align4(info->key_start + 2 * (info->key_units + 1));
    while (offset < info->end) {
        const auto table = parse_version_node(block, info->end, offset);
        // A malformed table ends the walk, but the translations found before it are kept.
        if (!table) break;
        if (table->key_units == 8) {
            wchar_t key[8];
            for (std::size_t i = 0; i < 8; ++i) key[i] = static_cast<wchar_t>(read_u16(block, table->key_start + 2 * i));
            translation t;
            // The first four digits are the language and the last four the code page: "040904b0"
            // gives 0x0409 and 0x04B0, which is 1200.
            t.language = static_cast<std::uint16_t>(hex_digit_value(key[0], key[1]) << 8 | hex_digit_value(key[2], key[3]));
            t.code_page = static_cast<std::uint32_t>(hex_digit_value(key[4], key[5]) << 8 | hex_digit_value(key[6], key[7]));
            translations.push_back(t);
        }
        offset = align4(table->end);
    }
    return translations;
}

// Returns the index of the best translation. An empty list also gives 0, so the caller must rule
// that out before indexing.
std::size_t choose_translation(const std::vector<translation>& translations, std::uint16_t default_language,
                               std::uint16_t user_language) noexcept {
    // Lower is better: the block's default language, its primary language, the user's language,
    // its primary language, neutral, then the rest.
    auto rank = [&](std::uint16_t language) {
        if (language == default_language) return 0;
        if ((language & primary_language_mask) == (default_language & primary_language_mask)) return 1;
        if (language == user_language) return 2;
        if ((language & primary_language_mask) == (user_language & primary_language_mask)) return 3;
        if ((language & primary_language_mask) == 0) return 4;
        return 5;
    };
    std::size_t best = 0;
    int best_score = 0;
    for (std::size_t i = 0; i < translations.size(); ++i) {
        // Doubling the rank lets the code page decide only between equal ranks. With default
        // 0x0409, that language in another code page scores 1 and still beats 0x0809 in code page
        // 1200, which scores 2.
        const int score = 2 * rank(translations[i].language) + (translations[i].code_page != unicode_code_page ? 1 : 0);
        // The strict comparison keeps the earliest of equal scores, so block order settles ties.
        if (i == 0 || score < best_score) {
            best = i;
            best_score = score;
        }
    }
    return best;
}

}  // namespace detail

std::error_code version_strings_from_block(const std::byte* block, std::size_t size,
                                           version_string_request* requests, std::size_t count) noexcept {
    try {
        const std::vector<translation> translations = detail::read_translations(block, size);
        if (translations.empty()) return make_generic_error(std::errc::no_message_available);
        std::size_t chosen = 0;
        if (translations.size() > 1) {
            // Stays 0 when the block names no translation, and neutral tables then rank first.
            std::uint16_t default_language = 0;
            const void* value = nullptr;
            std::uint32_t length = 0;
            // The value is a language and code page pair. All four bytes must be present, though
            // only the language in the first two is copied.
            if (ver_query_value(block, size, L"\\VarFileInfo\\Translation", &value, &length) && length >= 4) {
                std::memcpy(&default_language, value, sizeof(default_language));
            }
            chosen = detail::choose_translation(translations, default_language, platform::GetUserDefaultUILanguage());
        }
        return query_version_strings(block, size, translations[chosen], requests, count);
    } catch (...) {
        return make_error_from_current_exception();
    }
}

outcome<std::wstring> query_version_string(const std::byte* block, std::size_t size, const translation& chosen,
                                           const wchar_t* name) noexcept {
    try {
        wchar_t sub_block[query_characters] = {};
        // Builds the lookup path with lower-case, zero-padded digits. A table key in upper case
        // still matches, because ver_query_value ignores ASCII case.
        std::swprintf(sub_block, query_characters, L"\\StringFileInfo\\%04x%04x\\%ls", chosen.language,
                      static_cast<unsigned>(chosen.code_page), name != nullptr ? name : L"");
        const void* value = nullptr;
        std::uint32_t length = 0;
        // Cleared so that the code read after a failure belongs to this lookup.
        platform::SetLastError(0);
        if (!ver_query_value(block, size, sub_block, &value, &length)) {
            const platform::DWORD error = platform::GetLastError();
            // A string that is not there becomes no_message_available, which callers can tell
            // apart from other failures.
            if (error == 0 || error == ERROR_RESOURCE_TYPE_NOT_FOUND) {
                return make_generic_error(std::errc::no_message_available);
            }
            return make_win32_error(error);
        }
        if (value == nullptr) return make_generic_error(std::errc::bad_message);
        // Returns early because the subtraction below would wrap for a length of 0.
        if (length == 0) return std::wstring();
        // For text the length includes the terminator, which is left out: a stored "1.2" has
        // length 4 and yields 3 units.
        std::u16string units(length - 1, u'\0');
        // Copied as 16-bit units first and then converted, since wchar_t may be wider than the
        // stored units.
        std::memcpy(units.data(), value, units.size() * sizeof(char16_t));
        return platform::Utf16ToWide(units);
    } catch (...) {
        return make_error_from_current_exception();
    }
}

}  // namespace core_tech::v1
