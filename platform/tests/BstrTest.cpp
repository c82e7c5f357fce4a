/*
 * Checks the allocation, length and ownership rules of BSTR strings. Most tests hand the result of
 * a Sys* allocation straight to a UniqueBstr, which frees it when the test ends, also after a
 * failed assertion. Lengths are read back both through the Sys* functions and through the wrapper.
 * Sizes are written with sizeof(wchar_t), so the expectations hold for two-byte and four-byte
 * characters alike.
 */
#include "platform/com/Bstr.h"
#include "platform/com/UniqueBstr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

namespace bstr_test {
namespace {

using namespace platform;

TEST(Bstr, CopiesTextAndCountsCharactersAndBytes) {
    UniqueBstr text(SysAllocString(L"abc"));
    ASSERT_TRUE(text);
    EXPECT_EQ(SysStringLen(text.Get()), 3u);
    EXPECT_EQ(SysStringByteLen(text.Get()), 3u * sizeof(wchar_t));
    EXPECT_EQ(text.View(), L"abc");
    EXPECT_EQ(text.Get()[3], L'\0');
}

TEST(Bstr, HoldsEmbeddedNulsAndIsStillTerminated) {
    // The array has no terminator of its own, so the NUL read at index 5 must come from the
    // allocation.
    const wchar_t source[] = {L'a', L'\0', L'b', L'\0', L'c'};
    UniqueBstr text(SysAllocStringLen(source, 5));
    ASSERT_TRUE(text);
    EXPECT_EQ(text.Length(), 5u);
    EXPECT_EQ(text.View(), std::wstring_view(source, 5));
    EXPECT_EQ(text.Get()[5], L'\0');
}

TEST(Bstr, TextToFillHasItsLengthAndTerminator) {
    UniqueBstr text(SysAllocStringLenForFill(4));
    ASSERT_TRUE(text);
    EXPECT_EQ(text.Length(), 4u);
    EXPECT_EQ(text.Get()[4], L'\0');
    for (std::uint32_t i = 0; i < 4; ++i) text.Get()[i] = static_cast<wchar_t>(L'w' + i);
    EXPECT_EQ(text.View(), L"wxyz");
    UniqueBstr empty(SysAllocStringLenForFill(0));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty.View(), L"");
}

TEST(Bstr, NullReadsAsEmpty) {
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    // Nothing to compare here: the call passes by returning.
    SysFreeString(nullptr);
    EXPECT_EQ(UniqueBstr().View(), L"");
}

TEST(Bstr, LengthWithoutSourceIsZeroed) {
    UniqueBstr text(SysAllocStringLen(nullptr, 4));
    ASSERT_TRUE(text);
    // The explicit 4 matters: a view built from the literal alone would end at its first NUL and
    // be empty.
    EXPECT_EQ(text.View(), std::wstring_view(L"\0\0\0\0", 4));
    UniqueBstr empty(SysAllocStringLen(L"ignored", 0));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty.Length(), 0u);
    EXPECT_EQ(empty.Get()[0], L'\0');
}

TEST(Bstr, ByteLengthKeepsOddBytesAndRoundsCharactersDown) {
    const char bytes[] = {'\x01', '\x02', '\x03', '\x04', '\x05', '\x06'};
    UniqueBstr text(SysAllocStringByteLen(bytes, 6));
    ASSERT_TRUE(text);
    EXPECT_EQ(SysStringByteLen(text.Get()), 6u);
    EXPECT_EQ(SysStringLen(text.Get()), 6u / sizeof(wchar_t));
    EXPECT_EQ(std::memcmp(text.Get(), bytes, 6), 0);
    // The character after the whole ones is the terminator, even where stored bytes spill into it.
    const auto* raw = reinterpret_cast<const unsigned char*>(text.Get());
    // Six bytes rounded up to whole characters, plus one terminator: 8 + 4 = 12 with four-byte
    // characters, 6 + 2 = 8 with two-byte ones.
    const std::size_t roomEnd = (6 + sizeof(wchar_t) - 1) / sizeof(wchar_t) * sizeof(wchar_t) + sizeof(wchar_t);
    for (std::size_t i = 6; i < roomEnd; ++i) EXPECT_EQ(raw[i], 0u) << i;
}

TEST(Bstr, TooLargeLengthIsRefusedInsteadOfWrapping) {
    // In 32-bit arithmetic this many characters plus a terminator would come to 0 bytes.
    EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
}

TEST(Bstr, ReAllocReplacesTheText) {
    BSTR text = SysAllocString(L"old");
    ASSERT_TRUE(SysReAllocStringLen(&text, L"newer", 5));
    // Ownership is taken only after the reallocation, which may change the pointer.
    UniqueBstr owner(text);
    EXPECT_EQ(owner.View(), L"newer");
    EXPECT_FALSE(SysReAllocStringLen(nullptr, L"x", 1));
}

TEST(UniqueBstr, FromViewMovesAndReleases) {
    UniqueBstr first = UniqueBstr::FromView(std::wstring_view(L"x\0y", 3));
    EXPECT_EQ(first.Length(), 3u);
    UniqueBstr second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.View(), std::wstring_view(L"x\0y", 3));
    // Release gives up ownership, so the string has to be freed by hand below.
    BSTR raw = second.Release();
    EXPECT_FALSE(second);
    SysFreeString(raw);
}

}  // namespace
}  // namespace bstr_test
