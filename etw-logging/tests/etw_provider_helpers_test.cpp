#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core_tech/testing/dynamic_api_override.h"
#include "etw-logging/etw-provider/detail/etw_provider_impl.h"

namespace etw_logging::v1 {
namespace {

struct source_case {
    const char* source;
    const char* expected;
};

class shorten_source : public ::testing::TestWithParam<source_case> {};

TEST_P(shorten_source, keeps_at_most_the_last_two_components) {
    EXPECT_EQ(shorten_source_file(GetParam().source), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(cases, shorten_source,
                         ::testing::Values(source_case{"C:\\x\\y\\z", "\\y\\z"}, source_case{"a\\b\\c", "\\b\\c"},
                                           source_case{"z", "z"}, source_case{"y\\z", "y\\z"},
                                           source_case{"\\y\\z", "\\y\\z"}, source_case{"\\z", "\\z"},
                                           source_case{"", ""}, source_case{"dir/file.cpp", "dir/file.cpp"},
                                           source_case{nullptr, "{null}"}));

TEST(ascii_copy, cuts_at_63_characters_and_blanks_non_ascii) {
    char target[64];
    const std::wstring hundred(100, L'n');
    EXPECT_EQ(ascii_copy_64(target, hundred.data(), hundred.size()), 63u);
    EXPECT_EQ(std::string(target), std::string(63, 'n'));

    const std::wstring mixed = L"w\u00e4rker-\u4e2d\U0001F600!";
    EXPECT_EQ(ascii_copy_64(target, mixed.data(), mixed.size()), mixed.size());
    EXPECT_EQ(std::string(target), "w rker-  !");
    EXPECT_EQ(ascii_copy_64(target, nullptr, 5), 0u);
    EXPECT_EQ(target[0], '\0');
}

TEST(narrow_copy, keeps_the_length) {
    EXPECT_EQ(narrow_copy(L"install_core"), "install_core");
    EXPECT_EQ(narrow_copy(L"\u00e9t\u00e9"), " t ");
}

struct pool_case {
    std::uint32_t threads;
    bool main_program;
    std::size_t expected;
};

class pool_size : public ::testing::TestWithParam<pool_case> {};

TEST_P(pool_size, is_two_per_thread_within_bounds) {
    EXPECT_EQ(message_pool_size(GetParam().threads, GetParam().main_program), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(cases, pool_size,
                         ::testing::Values(pool_case{1, true, 16}, pool_case{8, true, 16}, pool_case{12, true, 24},
                                           pool_case{32, true, 64}, pool_case{200, true, 64},
                                           pool_case{1, false, 8}, pool_case{4, false, 8},
                                           pool_case{10, false, 20}, pool_case{64, false, 32}));

std::string utf8_of(const std::wstring& message) {
    std::vector<char> buffer(message_buffer_bytes, '\x55');
    const std::uint32_t length = message_to_utf8(message.data(), message.size(), buffer.data());
    return std::string(buffer.data(), length);
}

TEST(message_to_utf8, converts_and_cuts_at_the_buffer_size) {
    EXPECT_EQ(utf8_of(L""), "");
    EXPECT_EQ(utf8_of(L"plain"), "plain");
    EXPECT_EQ(utf8_of(L"\u00e4\u4e2d\U0001F600"), "\xC3\xA4\xE4\xB8\xAD\xF0\x9F\x98\x80");

    // Exactly full: no marker.
    EXPECT_EQ(utf8_of(std::wstring(message_buffer_bytes, L'x')), std::string(message_buffer_bytes, 'x'));

    const std::string cut = utf8_of(std::wstring(message_buffer_bytes + 1, L'x'));
    ASSERT_EQ(cut.size(), message_buffer_bytes);
    EXPECT_EQ(cut.substr(0, message_buffer_bytes - 15), std::string(message_buffer_bytes - 15, 'x'));
    EXPECT_EQ(cut.substr(message_buffer_bytes - 15), "<{!truncated!}>");

    // Three-byte characters that end one byte before the end: the marker still takes the last 15 bytes.
    const std::string wide_cut = utf8_of(std::wstring(3000, L'\u4e2d'));
    ASSERT_EQ(wide_cut.size(), message_buffer_bytes);
    EXPECT_EQ(wide_cut.substr(message_buffer_bytes - 15), "<{!truncated!}>");
}

TEST(message_to_utf8, keeps_a_message_with_an_unpaired_surrogate) {
    const std::string converted = utf8_of(std::wstring(L"ab") + wchar_t(0xD800) + L"cd");
    EXPECT_EQ(converted.substr(0, 2), "ab");
    EXPECT_EQ(converted.substr(converted.size() - 2), "cd");
    EXPECT_GT(converted.size(), 4u);
}

TEST(message_to_utf8, replaces_a_message_that_cannot_be_converted) {
    core_tech::v1::testing::scoped_dynamic_api_override table;
    table.clear(core_tech::v1::detail::api_id::RtlUnicodeToUTF8N);
    EXPECT_EQ(utf8_of(L"anything"), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8_of(L""), "");
}

TEST(echo_line, has_the_debugger_layout) {
    static constexpr log_site site{L"unused", "C:\\src\\setup\\main.cpp", "run", 42};
    const std::wstring file = L"install";
    const std::wstring message = L"hello world";
    EXPECT_EQ(format_echo_line(4, 0x1a2b, 0x3c, L"install_core", file.data(), file.size(), site, message.data(),
                               message.size()),
              L">E[ 1a2b:    3c][install_core::install][main.cpp:42][run] hello world\n");
    static constexpr log_site bare{L"unused", nullptr, nullptr, 7};
    EXPECT_EQ(format_echo_line(1, 1, 2, L"c", nullptr, 0, bare, message.data(), 5),
              L"> [    1:     2][c::][:7][] hello\n");
}

}  // namespace
}  // namespace etw_logging::v1
