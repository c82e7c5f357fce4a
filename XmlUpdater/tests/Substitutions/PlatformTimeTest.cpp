/*
 * Exercises the platform layer's time zone, wall clock and random number functions against the
 * real system. The zone tests set the TZ variable through a scope guard, convert, and let the
 * guard put the old value back. That variable belongs to the whole process, so these tests must
 * not share it with threads that convert local times.
 */
#include "platform/process/EnvironmentVariables.h"
#include "platform/time/RandomBytes.h"
#include "platform/time/TimeZone.h"
#include "platform/time/WallClock.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <optional>
#include <set>

namespace {

// Runs the process under a POSIX TZ rule for one test (no zone database needed) and restores the old setting.
class ScopedTimeZoneRule {
public:
    // The old value is read in the initializer, before the body overwrites it. The optional can
    // also record that TZ was not set.
    explicit ScopedTimeZoneRule(const char* rule) : saved_(platform::ReadEnvironmentVariable("TZ")) {
        platform::WriteEnvironmentVariable("TZ", std::string(rule));
    }
    ~ScopedTimeZoneRule() { platform::WriteEnvironmentVariable("TZ", saved_); }

private:
    std::optional<std::string> saved_;
};

// POSIX offsets have the opposite sign to the usual one, so CET-1 is one hour ahead of UTC. Summer
// time adds another hour from the last Sunday of March until 03:00 on the last Sunday of October.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

struct ZoneCase {
    const char* name;
    const char* rule;
    std::int64_t moment;
    platform::CivilTime local;
};

class LocalTimeZone : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(LocalTimeZone, ConvertsBothWays) {
    const ZoneCase& c = GetParam();
    ScopedTimeZoneRule zone(c.rule);
    platform::CivilTime local;
    ASSERT_TRUE(platform::LocalTimeZone().ToLocal(c.moment, local));
    EXPECT_EQ(local.year, c.local.year);
    EXPECT_EQ(local.month, c.local.month);
    EXPECT_EQ(local.day, c.local.day);
    EXPECT_EQ(local.hour, c.local.hour);
    EXPECT_EQ(local.minute, c.local.minute);
    EXPECT_EQ(local.second, c.local.second);
    std::int64_t back = 0;
    // The way back starts from the table's fields, not from the result above, so an error made in
    // both directions cannot cancel itself out.
    ASSERT_TRUE(platform::LocalTimeZone().FromLocal(c.local, back));
    EXPECT_EQ(back, c.moment);
}

// 1704067200 is midnight UTC on 2024-01-01 and shows as 01:00 in winter; 1719792000 is midnight
// UTC on 2024-07-01 and shows as 02:00 in summer.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalTimeZone,
    ::testing::Values(ZoneCase{"UtcEpoch", "UTC0", 0, {1970, 1, 1, 0, 0, 0}},
                      // -1 is a real moment, not the conversion's failure value.
                      ZoneCase{"UtcSecondBeforeEpoch", "UTC0", -1, {1969, 12, 31, 23, 59, 59}},
                      ZoneCase{"WinterTime", kCentralEurope, 1704067200, {2024, 1, 1, 1, 0, 0}},
                      ZoneCase{"SummerTime", kCentralEurope, 1719792000, {2024, 7, 1, 2, 0, 0}},
                      ZoneCase{"WinterMidnight", kCentralEurope, 1705273200, {2024, 1, 15, 0, 0, 0}},
                      ZoneCase{"SummerMidnight", kCentralEurope, 1720994400, {2024, 7, 15, 0, 0, 0}},
                      ZoneCase{"Before1970", kCentralEurope, -631155600, {1950, 1, 1, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// Both inputs lead to years that do not fit the int year of struct tm. They must be refused, not
// cut down to some other year.
TEST(LocalTimeZoneLimits, MomentsBeyondTheCalendarFail) {
    platform::CivilTime local;
    EXPECT_FALSE(platform::LocalTimeZone().ToLocal(INT64_MAX, local));
    platform::CivilTime far;
    far.year = INT64_MAX;
    std::int64_t seconds = 0;
    EXPECT_FALSE(platform::LocalTimeZone().FromLocal(far, seconds));
}

// The same moment is converted under two rules. A conversion that kept the first zone would still
// show hour 0, whereas XYZ-5 is five hours ahead of UTC and shows 5.
TEST(LocalTimeZoneLimits, ChangedRuleTakesEffectAtOnce) {
    platform::CivilTime local;
    {
        ScopedTimeZoneRule zone("UTC0");
        ASSERT_TRUE(platform::LocalTimeZone().ToLocal(0, local));
        EXPECT_EQ(local.hour, 0);
    }
    {
        ScopedTimeZoneRule zone("XYZ-5");
        ASSERT_TRUE(platform::LocalTimeZone().ToLocal(0, local));
        EXPECT_EQ(local.hour, 5);
    }
}

TEST(SystemWallClock, ShowsTheCurrentTime) {
    const std::int64_t now = platform::SystemWallClock().NowUnixSeconds();
    EXPECT_GT(now, 1700000000);  // later than the writing of this test
    // The second reading is taken later, and equality is allowed because both usually fall within
    // the same second.
    EXPECT_LE(now, platform::SystemWallClock().NowUnixSeconds());
}

TEST(RandomBytes, FillsTheBuffer) {
    std::array<std::uint8_t, 64> bytes{};
    // Starts at a value other than 0, so the check below proves that the call stored its result.
    int error = -1;
    ASSERT_TRUE(platform::GenerateRandomBytes(bytes.data(), bytes.size(), error));
    EXPECT_EQ(error, 0);
    // 64 zero bytes from the generator happen with chance 2^-512.
    bool anyNonZero = false;
    for (std::uint8_t byte : bytes) anyNonZero = anyNonZero || byte != 0;
    EXPECT_TRUE(anyNonZero);
    // A request for no bytes succeeds even with a null buffer.
    EXPECT_TRUE(platform::GenerateRandomBytes(nullptr, 0, error));
}

TEST(RandomBytes, RandSDrawsDifferentNumbers) {
    EXPECT_EQ(platform::rand_s(nullptr), EINVAL);
    std::set<unsigned int> drawn;
    for (int i = 0; i < 8; ++i) {
        unsigned int value = 0;
        ASSERT_EQ(platform::rand_s(&value), 0);
        drawn.insert(value);
    }
    // Eight 32-bit draws that are all alike would mean the generator is not used at all.
    EXPECT_GT(drawn.size(), 1u);
}

}  // namespace
