#include "core_tech/format.h"
#include "core_tech/hybrid_buffer.h"
#include "platform/core/VirtualMemory.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace core_tech::v1 {
namespace {

struct wide_case {
    const char* label;
    std::function<std::wstring()> run;
    std::wstring expected;
};

class WideFormat : public ::testing::TestWithParam<wide_case> {};

TEST_P(WideFormat, Produces) { EXPECT_EQ(GetParam().run(), GetParam().expected); }

const char narrow_non_ascii[] =
    "Gr\xC3\xBC\xC3\x9F"
    "e \xE6\x97\xA5 \xF0\x9F\x98\x80";  // "Grüße 日 😀"

INSTANTIATE_TEST_SUITE_P(
    Conversions, WideFormat,
    ::testing::Values(
        wide_case{"empty_format", [] { return format_wide(L""); }, L""},
        wide_case{"plain_text", [] { return format_wide(L"no conversions"); }, L"no conversions"},
        wide_case{"percent", [] { return format_wide(L"100%%"); }, L"100%"},
        wide_case{"int_flags", [] { return format_wide(L"[%5d|%-5d|%05d|%+d|% d]", 42, 42, -42, 42, 42); },
                  L"[   42|42   |-0042|+42| 42]"},
        wide_case{"hex", [] { return format_wide(L"%x %X %#x %08x", 0xbeefu, 0xbeefu, 0xbeefu, 0xbeefu); },
                  L"beef BEEF 0xbeef 0000beef"},
        wide_case{"zero_pad_after_prefix", [] { return format_wide(L"%#08x", 0xbeu); }, L"0x0000be"},
        wide_case{"long_is_32_bit", [] { return format_wide(L"%lu %lx %ld", 0xFFFFFFFFu, 0xDEADBEEFu, -7); },
                  L"4294967295 deadbeef -7"},
        wide_case{"long_long", [] { return format_wide(L"%llu %lld", UINT64_MAX, INT64_MIN); },
                  L"18446744073709551615 -9223372036854775808"},
        wide_case{"size_and_i64",
                  [] { return format_wide(L"%zu %I64d %I64u %I32d", std::size_t{1} << 40, -1LL, 1ULL << 63, -3); },
                  L"1099511627776 -1 9223372036854775808 -3"},
        wide_case{"short_and_char", [] { return format_wide(L"%hu %hhd %hd", 65537, 255, 32768); }, L"1 -1 -32768"},
        wide_case{"precision_on_int", [] { return format_wide(L"%.3d|%08.3d", 7, 7); }, L"007|     007"},
        wide_case{"floating", [] { return format_wide(L"%f %.2f %08.3f %e %g", 1.5, 2.345, -1.5, 1e10, 0.0001); },
                  L"1.500000 2.35 -001.500 1.000000e+10 0.0001"},
        wide_case{"star_width_precision", [] { return format_wide(L"[%*d|%-*d|%.*f]", 4, 1, 3, 2, 1, 0.25); },
                  L"[   1|2  |0.2]"},
        wide_case{"negative_star_width_left_aligns", [] { return format_wide(L"[%*d]", -3, 1); }, L"[1  ]"},
        wide_case{"pointer", [] { return format_wide(L"%p", reinterpret_cast<void*>(0x12ab)); }, L"00000000000012AB"},
        wide_case{"pointer_after_0x", [] { return format_wide(L"0x%p", static_cast<void*>(nullptr)); },
                  L"0x0000000000000000"},
        wide_case{"wide_text", [] { return format_wide(L"<%ls>", L"wide"); }, L"<wide>"},
        wide_case{"narrow_text", [] { return format_wide(L"<%hs>", "narrow"); }, L"<narrow>"},
        wide_case{"narrow_non_ascii_is_utf8", [] { return format_wide(L"%hs", narrow_non_ascii); },
                  L"Gr\u00FC\u00DFe \u65E5 \U0001F600"},
        wide_case{"bare_s_is_wide_in_wide_format", [] { return format_wide(L"%s", L"w"); }, L"w"},
        wide_case{"capital_s_is_narrow_in_wide_format", [] { return format_wide(L"%S", "n"); }, L"n"},
        wide_case{"ws_is_wide", [] { return format_wide(L"%ws", L"w"); }, L"w"},
        wide_case{"counted_wide", [] { return format_wide(L"%.*ls", 3, L"abcdef"); }, L"abc"},
        wide_case{"counted_narrow", [] { return format_wide(L"%.*hs", 2, "abcdef"); }, L"ab"},
        wide_case{"counted_text_without_terminator",
                  [] {
                      const char unterminated[4] = {'a', 'b', 'c', 'd'};
                      return format_wide(L"%.*hs|", 4, unterminated);
                  },
                  L"abcd|"},
        wide_case{"precision_larger_than_text_stops_at_nul", [] { return format_wide(L"%.10ls|", L"ab"); }, L"ab|"},
        wide_case{"text_width", [] { return format_wide(L"[%6ls|%-4hs|%3hs]", L"ab", "c", "\xC3\xBC"); },
                  L"[    ab|c   |  \u00FC]"},
        wide_case{"characters", [] { return format_wide(L"%c%hc%lc%C", L'x', 'y', L'\u00E4', 'z'); }, L"xy\u00E4z"},
        wide_case{"narrow_char_above_ascii", [] { return format_wide(L"%hc", '\xC3'); }, L"\uFFFD"},
        wide_case{"sign_char", [] { return format_wide(L"(delta = %hc%llu)", '-', 12ULL); }, L"(delta = -12)"},
        wide_case{"null_texts",
                  [] {
                      return format_wide(L"%ls %hs", static_cast<const wchar_t*>(nullptr),
                                         static_cast<const char*>(nullptr));
                  },
                  L"(null) (null)"},
        wide_case{"ill_formed_utf8",
                  [] {
                      return format_wide(L"%hs",
                                         "a\xFF"
                                         "b\xC3");
                  },
                  L"a\uFFFDb\uFFFD"},
        wide_case{"utf8_cut_by_precision", [] { return format_wide(L"%.2hs", "a\xC3\xBC"); }, L"a\uFFFD"},
        wide_case{"rejected_n",
                  [] {
                      int n = 0;
                      return format_wide(L"abc%n", &n);
                  },
                  L""},
        wide_case{"rejected_unknown", [] { return format_wide(L"%y"); }, L""},
        wide_case{"rejected_trailing_percent", [] { return format_wide(L"abc%"); }, L""},
        wide_case{"rejected_unfinished", [] { return format_wide(L"%5"); }, L""}),
    [](const ::testing::TestParamInfo<wide_case>& info) { return std::string(info.param.label); });

TEST(NarrowFormat, TextsAreUtf8) {
    EXPECT_EQ(format_narrow("%ls|%s|%S|%hs|%d", L"Gr\u00FC\u00DFe \U0001F600", "n", L"w", "h", 5),
              "Gr\xC3\xBC\xC3\x9F"
              "e \xF0\x9F\x98\x80|n|w|h|5");
    EXPECT_EQ(format_narrow("%lc%c", L'\u00E4', 'x'), "\xC3\xA4x");
    EXPECT_EQ(format_narrow("%5ls|", L"\u00E4"), "   \xC3\xA4|") << "width counts bytes of a narrow result";
    EXPECT_EQ(format_narrow("%y"), "");
}

TEST(NarrowFormat, SurrogatePairInTwoWideCharactersIsOneCharacter) {
    const wchar_t pair[] = {0xD83D, 0xDE00, 0};
    EXPECT_EQ(format_narrow("%ls", pair), "\xF0\x9F\x98\x80");
}

TEST(CountedFormat, MeasuresWithoutABuffer) {
    EXPECT_EQ(format_wide_counted(nullptr, 0, L"%ls-%d", L"abc", 12345), 9);
    EXPECT_EQ(format_narrow_counted(nullptr, 0, "%ls", L"\u00E4"), 2);
    EXPECT_EQ(format_wide_counted(nullptr, 0, L"%n", nullptr), -1);
}

TEST(CountedFormat, TruncatesAndReportsTheWholeLength) {
    wchar_t buffer[5];
    std::wmemset(buffer, L'#', 5);
    EXPECT_EQ(format_wide_counted(buffer, 5, L"abcdefgh"), 8);
    EXPECT_EQ(std::wstring(buffer), L"abcd");
    char narrow[3];
    EXPECT_EQ(format_narrow_counted(narrow, sizeof(narrow), "%d", 12345), 5);
    EXPECT_STREQ(narrow, "12");
}

TEST(CountedFormat, TooLongForAnIntIsRejected) {
    EXPECT_EQ(format_wide_counted(nullptr, 0, L"%2147483647d%d", 1, 2), -1);
}

// The log call's use: format into 4096 inline characters, and on truncation measure, grow and format again.
std::wstring format_like_the_log_call(hybrid_buffer<4096>& buffer, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = vformat_wide_counted(buffer.data(), buffer.capacity_elements(), format, args);
    va_end(args);
    if (length >= 0 && static_cast<std::size_t>(length) >= buffer.capacity_elements()) {
        const std::size_t needed = static_cast<std::size_t>(length);
        wchar_t* grown = buffer.reserve((needed + 1) * sizeof(wchar_t), std::nothrow);
        length = grown == nullptr ? -1 : vformat_wide_counted(grown, needed + 1, format, again);
    }
    va_end(again);
    return length < 0 ? std::wstring() : std::wstring(buffer.data(), static_cast<std::size_t>(length));
}

TEST(CountedFormat, MeasureAndGrowAtTheInlineBoundary) {
    const std::wstring fits(4095, L'a');
    hybrid_buffer<4096> small;
    EXPECT_EQ(format_like_the_log_call(small, L"%ls", fits.c_str()), fits);
    EXPECT_TRUE(small.is_inline()) << "4095 characters need no heap block";

    const std::wstring grows(4096, L'b');
    hybrid_buffer<4096> large;
    EXPECT_EQ(format_like_the_log_call(large, L"%ls", grows.c_str()), grows);
    EXPECT_FALSE(large.is_inline());
    EXPECT_EQ(large.capacity(), 4097 * sizeof(wchar_t));
}

TEST(FormatWide, LongResultsAreWhole) {
    const std::wstring text(10000, L'x');
    EXPECT_EQ(format_wide(L"%ls", text.c_str()), text);
    const std::wstring padded = format_wide(L"%10000d", 7);
    ASSERT_EQ(padded.size(), 10000u);
    EXPECT_EQ(padded.back(), L'7');
    EXPECT_EQ(format_wide(L"%.400f", 1.0).size(), 402u) << "numbers longer than the scratch space";
}

TEST(FormatWide, IntoReplacesTheContents) {
    std::wstring text = L"old contents that are longer";
    format_wide_into(text, L"%d", 5);
    EXPECT_EQ(text, L"5");
    format_wide_into(text, L"%y");
    EXPECT_EQ(text, L"") << "a rejected format clears the string";
}

TEST(AppendFormat, AppendsAndReturnsTheNewLength) {
    std::wstring text = L"ab";
    EXPECT_EQ(append_format_wide(text, L"%d", 5), 3);
    EXPECT_EQ(text, L"ab5");
    EXPECT_EQ(append_format_wide(text, L"%n", nullptr), -1);
    EXPECT_EQ(text, L"ab5") << "a rejected format leaves the string unchanged";
    append_format_wide_flagged(text, L"-%ls", L"x");
    EXPECT_EQ(text, L"ab5-x");
}

TEST(AppendFormat, GrowsWithHeadroomOfOneTextLength) {
    std::wstring text;
    const std::wstring part(100, L'p');
    append_format_wide(text, L"%ls", part.c_str());
    EXPECT_EQ(text, part);
    EXPECT_GE(text.capacity(), 200u);
    const wchar_t* storage = text.data();
    append_format_wide(text, L"%ls", part.c_str());
    EXPECT_EQ(text.data(), storage) << "the second append fits the headroom";
    EXPECT_EQ(text, part + part);
}

#if !defined(__SANITIZE_ADDRESS__)
// Runs `body` in a child whose address space is limited, so that a large allocation fails for real.
int exit_code_under_memory_limit(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = 1ull << 30;  // 1 GiB
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}
#endif

TEST(FormatUnderMemoryExhaustion, FlaggedFormsGiveEmptyTextAndThrowingFormsThrow) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows, and its throwing "
                    "allocation ends the program instead of throwing";
#else
    // 400 million wide characters need 1.6 GB.
    EXPECT_EQ(exit_code_under_memory_limit([] { return format_wide_flagged(L"%400000000d", 1).empty() ? 0 : 1; }), 0);
    EXPECT_EQ(exit_code_under_memory_limit([] { return format_narrow_flagged("%1400000000d", 1).empty() ? 0 : 1; }), 0);
    EXPECT_EQ(exit_code_under_memory_limit([] {
                  std::wstring text = L"kept";
                  append_format_wide_flagged(text, L"%400000000d", 1);
                  return text == L"kept" ? 0 : 1;
              }),
              0);
    EXPECT_EQ(exit_code_under_memory_limit([] {
                  try {
                      (void)format_wide(L"%400000000d", 1);
                      return 1;
                  } catch (const std::bad_alloc&) {
                      return 0;
                  }
              }),
              0);
#endif
}

TEST(ReplaceAll, Cases) {
    struct replace_case {
        std::wstring text;
        std::wstring what;
        std::wstring with;
        std::wstring expected;
    };
    const replace_case cases[] = {
        {L"aaa", L"a", L"aa", L"aaaaaa"},  // the replacement is never searched again
        {L"abc", L"", L"x", L"abc"},      {L"abcabc", L"bc", L"X", L"aXaX"},
        {L"abcabc", L"b", L"", L"acac"},  {L"abc", L"abcd", L"x", L"abc"},
        {L"", L"a", L"b", L""},
    };
    for (const replace_case& c : cases) {
        EXPECT_EQ(replace_all(c.text, c.what.data(), c.what.size(), c.with.data(), c.with.size()), c.expected)
            << std::string(c.text.begin(), c.text.end());
    }
}

TEST(TerminatedCopy, CopiesJustTheCountedPart) {
    const wchar_t* text = L"hello world";
    EXPECT_EQ(terminated_copy_if_needed(text, 5), L"hello");
    EXPECT_EQ(terminated_copy_if_needed(text + 6, 5), L"world");
    EXPECT_EQ(terminated_copy_if_needed(text, 0), L"");
    EXPECT_EQ(terminated_copy(text, 0), L"");
}

TEST(TerminatedCopy, NeverReadsBehindATextThatEndsAtAPageEnd) {
    const long page = ::sysconf(_SC_PAGESIZE);
    auto* region = static_cast<unsigned char*>(platform::VirtualAlloc(nullptr, static_cast<std::size_t>(2 * page),
                                                                      platform::MEM_COMMIT | platform::MEM_RESERVE,
                                                                      platform::PAGE_READWRITE));
    ASSERT_NE(region, nullptr);
    ASSERT_TRUE(
        platform::VirtualProtect(region + page, static_cast<std::size_t>(page), platform::PAGE_NOACCESS, nullptr));
    constexpr std::size_t length = 4;
    auto* text = reinterpret_cast<wchar_t*>(region + page) - length;
    std::wmemcpy(text, L"edge", length);
    EXPECT_EQ(terminated_copy_if_needed(text, length), L"edge");
    EXPECT_EQ(format_wide(L"%.*ls", static_cast<int>(length), text), L"edge");
    EXPECT_TRUE(platform::VirtualFree(region, 0, platform::MEM_RELEASE));
}

}  // namespace
}  // namespace core_tech::v1

namespace core_tech::v1 {
namespace {

// Our integer and floating conversions against the C library's for every combination of flags, width and precision.
TEST(NarrowFormat, NumbersMatchTheCLibrary) {
    const char* flag_sets[] = {"", "-", "0", "+", " ", "#", "-+", "0#", "+0", " 0"};
    const char* widths[] = {"", "1", "8", "25"};
    const char* precisions[] = {"", ".0", ".3", ".20"};
    const long long signed_values[] = {0, 1, -1, 42, -42, 2147483647LL, -2147483648LL, INT64_MAX, INT64_MIN};
    const unsigned long long unsigned_values[] = {0, 1, 255, 0xDEADBEEFull, UINT64_MAX};
    const double doubles[] = {0.0, -0.0, 1.5, -2.25, 1e300, 1e-300, 123456.789};
    for (const char* flags : flag_sets) {
        for (const char* width : widths) {
            for (const char* precision : precisions) {
                const std::string prefix = std::string("%") + flags + width + precision;
                for (const char conv : {'d', 'i'}) {
                    const std::string format = prefix + "ll" + conv;
                    for (const long long value : signed_values) {
                        char expected[128];
                        std::snprintf(expected, sizeof(expected), format.c_str(), value);
                        EXPECT_EQ(format_narrow(format.c_str(), value), expected) << format << " " << value;
                    }
                }
                for (const char conv : {'u', 'x', 'X', 'o'}) {
                    const std::string format = prefix + "ll" + conv;
                    for (const unsigned long long value : unsigned_values) {
                        char expected[128];
                        std::snprintf(expected, sizeof(expected), format.c_str(), value);
                        EXPECT_EQ(format_narrow(format.c_str(), value), expected) << format << " " << value;
                    }
                }
                for (const char conv : {'f', 'e', 'g', 'a'}) {
                    const std::string format = prefix + conv;
                    for (const double value : doubles) {
                        char expected[512];
                        std::snprintf(expected, sizeof(expected), format.c_str(), value);
                        EXPECT_EQ(format_narrow(format.c_str(), value), expected) << format << " " << value;
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace core_tech::v1
