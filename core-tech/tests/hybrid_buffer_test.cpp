#include "core_tech/hybrid_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>

namespace core_tech::v1 {
namespace {

TEST(HybridBuffer, StartsInline) {
    hybrid_buffer<260> buffer;
    EXPECT_TRUE(buffer.is_inline());
    EXPECT_EQ(buffer.capacity(), 260 * sizeof(wchar_t));
    EXPECT_EQ(buffer.capacity_elements(), 260u);
    hybrid_buffer<512, char> narrow;
    EXPECT_EQ(narrow.capacity(), 512u);
}

TEST(HybridBuffer, ReserveWithinCapacityKeepsPointerAndContents) {
    hybrid_buffer<1024> buffer;
    std::wcscpy(buffer.data(), L"keep me");
    wchar_t* before = buffer.data();
    EXPECT_EQ(buffer.reserve(1024 * sizeof(wchar_t), std::nothrow), before);
    EXPECT_EQ(buffer.reserve(10, std::nothrow), before);
    EXPECT_STREQ(reinterpret_cast<const char*>(buffer.data()), reinterpret_cast<const char*>(L"keep me"));
    EXPECT_EQ(std::wcscmp(buffer.data(), L"keep me"), 0);
}

TEST(HybridBuffer, GrowsToExactlyTheRequestedSizeAndAgain) {
    hybrid_buffer<16> buffer;
    wchar_t* first = buffer.reserve(100 * sizeof(wchar_t), std::nothrow);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(buffer.is_inline());
    EXPECT_EQ(buffer.capacity(), 100 * sizeof(wchar_t));
    std::wmemset(first, L'x', 100);  // the whole block is usable
    wchar_t* second = buffer.reserve(1000 * sizeof(wchar_t), std::nothrow);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(buffer.capacity(), 1000 * sizeof(wchar_t));
    std::wmemset(second, L'y', 1000);
    EXPECT_EQ(buffer.reserve(500 * sizeof(wchar_t), std::nothrow), second) << "no shrinking";
}

TEST(HybridBuffer, ImpossibleSizeReturnsNullAndKeepsTheBuffer) {
    hybrid_buffer<8> buffer;
    wchar_t* before = buffer.data();
    EXPECT_EQ(buffer.reserve(std::size_t{1} << 33, std::nothrow), nullptr);
    EXPECT_EQ(buffer.data(), before);
    EXPECT_EQ(buffer.capacity(), 8 * sizeof(wchar_t));
}

}  // namespace
}  // namespace core_tech::v1
