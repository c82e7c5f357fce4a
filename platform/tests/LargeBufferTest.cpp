/*
 * Exercises a buffer that a background prefault may still be working on while the test reads and
 * writes it. The contents must come out the same whether the prefault runs, is stopped early or
 * never starts, and a move must leave the region at its address.
 */
#include "platform/core/LargeBuffer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace {

using platform::LargeBuffer;

struct SizeCase {
    const char* label;
    std::size_t size;
    bool prefault;
};

const SizeCase kSizes[] = {
    {"Empty", 0, false},
    {"OneByte", 1, false},
    {"BelowAHugePage", 2 * 1024 * 1024 - 1, true},
    {"SeveralHugePagesAndABit", 5 * 1024 * 1024 + 4097, true},
    {"SeveralHugePagesNotPrefaulted", 5 * 1024 * 1024 + 4097, false},
};

// Size 0 is a valid allocation too: the buffer must test true, and only the byte checks fall away.
class LargeBufferSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(LargeBufferSizeTest, ReadsZeroAndHoldsWhatIsWritten) {
    const auto& c = GetParam();
    LargeBuffer buffer = LargeBuffer::Allocate(c.size);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer.Size(), c.size);
    if (c.prefault) buffer.PrefaultInBackground();
    std::uint8_t* data = buffer.Data();
    // One byte in each 4096 is enough to touch every page; the last byte is checked apart because
    // the stride can miss it.
    for (std::size_t i = 0; i < c.size; i += 4096) EXPECT_EQ(data[i], 0u) << i;
    if (c.size > 0) {
        EXPECT_EQ(data[c.size - 1], 0u);
    }
    // Written before the prefault is stopped, so a prefault that stored into pages instead of just
    // touching them could show up as wrong bytes below.
    for (std::size_t i = 0; i < c.size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    buffer.StopPrefault();
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < c.size; ++i) wrong += data[i] != static_cast<std::uint8_t>(i * 7 + 1);
    EXPECT_EQ(wrong, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeBufferSizeTest, ::testing::ValuesIn(kSizes),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(LargeBufferTest, MoveCarriesTheRegionAndAPrefaultThatIsStillRunning) {
    LargeBuffer first = LargeBuffer::Allocate(8 * 1024 * 1024);
    ASSERT_TRUE(first);
    first.PrefaultInBackground();
    first.Data()[123] = 42;
    const std::uint8_t* region = first.Data();

    LargeBuffer second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.Data(), region);
    EXPECT_EQ(second.Data()[123], 42u);

    LargeBuffer third;
    third = std::move(second);
    EXPECT_EQ(third.Data(), region);
    third.Reset();
    EXPECT_FALSE(third);
    EXPECT_EQ(third.Size(), 0u);
    third.StopPrefault();  // nothing left to stop
}

TEST(LargeBufferTest, AnImpossibleSizeGivesNothing) {
    // The largest size_t, so rounding it up to whole pages would wrap around to 0.
    const LargeBuffer buffer = LargeBuffer::Allocate(static_cast<std::size_t>(-1));
    EXPECT_FALSE(buffer);
    EXPECT_EQ(buffer.Data(), nullptr);
}

}  // namespace
