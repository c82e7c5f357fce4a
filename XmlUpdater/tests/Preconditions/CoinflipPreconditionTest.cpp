/*
 * Checks how a coin-flip precondition turns one unsigned random draw and the attributes Compare
 * and Value into true or false. The table-driven cases replace the random source with a lambda
 * that hands out a fixed draw or reports an error, then check the result, the log and the number
 * of draws. The remaining tests cover an operator in the wrong case, a missing Value and the
 * system's own generator. CapturedEngineLog is created before the precondition runs, so that the
 * lines can be read back afterwards.
 */
#include "XmlUpdater/Preconditions/CoinflipPrecondition.h"

#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/tests/Substitutions/CapturedEngineLog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

namespace XMLUpdater::v3 {
namespace {

using testing::CapturedEngineLog;

// A case that expects a log line also expects no draw; one without expects exactly one draw and an
// empty log.
struct CoinCase {
    const char* name;
    std::optional<unsigned int> draw;  // empty: the cryptographic draw fails
    const wchar_t* compare;
    const wchar_t* value;
    bool holds;
    const wchar_t* logLine;  // level 1, or null for no line
};

class Coinflip : public ::testing::TestWithParam<CoinCase> {};

TEST_P(Coinflip, Holds) {
    const CoinCase& c = GetParam();
    int draws = 0;
    // A nonzero return, here EIO, reports a failed draw. The precondition then gets its number
    // elsewhere without calling this lambda again, since draws must still end at 1.
    CCoinflipPrecondition precondition([&](unsigned int* value) {
        ++draws;
        if (!c.draw) return EIO;
        *value = *c.draw;
        return 0;
    });
    CSubstitutionManager manager;
    AttributeTable attributes{{L"Compare", c.compare}, {L"Value", c.value}};
    CapturedEngineLog log;
    EXPECT_EQ(precondition.IsPreconditionSatisfied(attributes, &manager, nullptr), c.holds);
    if (c.logLine != nullptr) {
        EXPECT_TRUE(log.Has(1, c.logLine)) << log.Dump();
        EXPECT_EQ(draws, 0);  // nothing is drawn for a value that cannot be used
    } else {
        EXPECT_TRUE(log.Lines().empty()) << log.Dump();
        EXPECT_EQ(draws, 1);
    }
}

// PERCENTAGE holds when draw % 100 + 1 <= Value: 149 gives 50 and passes 50, 150 gives 51 and does
// not. MOD holds when draw % Value is 0; 4294967295 % 3 is 0, whereas the same bits read as a
// signed -1 would leave -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, Coinflip,
    ::testing::Values(
        CoinCase{"PercentHundredAlways", 0xFFFFFFFFu, L"PERCENTAGE", L"100", true, nullptr},
        CoinCase{"PercentAboveHundred", 99u, L"PERCENTAGE", L"250", true, nullptr},
        CoinCase{"PercentAtBoundary", 149u, L"PERCENTAGE", L"50", true, nullptr},  // 49 + 1 <= 50
        CoinCase{"PercentPastBoundary", 150u, L"PERCENTAGE", L"50", false, nullptr},
        CoinCase{"PercentOneHitsOnlyZero", 200u, L"PERCENTAGE", L"1", true, nullptr},
        CoinCase{"PercentNegativeNever", 0u, L"PERCENTAGE", L"-5", false, nullptr},
        CoinCase{"ModOneAlways", 123457u, L"MOD", L"1", true, nullptr},
        CoinCase{"ModMinusOneAlways", 0xFFFFFFFFu, L"MOD", L"-1", true, nullptr},
        CoinCase{"ModDivides", 4294967295u, L"MOD", L"3", true, nullptr},  // the draw is never negative
        CoinCase{"ModDoesNotDivide", 10u, L"MOD", L"3", false, nullptr},
        CoinCase{"ModLargerThanAnyDraw", 0u, L"MOD", L"9223372036854775807", true, nullptr},
        CoinCase{"FallbackDrawStillObeysHundred", std::nullopt, L"PERCENTAGE", L"100", true, nullptr},
        CoinCase{"FallbackDrawStillObeysModOne", std::nullopt, L"MOD", L"1", true, nullptr},
        CoinCase{"ZeroValue", 5u, L"PERCENTAGE", L"0", false, L"value cannot be zero."},
        CoinCase{"NotANumber", 5u, L"MOD", L"half", false, L"Unable to convert half to integers"},
        CoinCase{"OutOfRange", 5u, L"MOD", L"99999999999999999999", false,
                 L"Unable to convert 99999999999999999999 to integers, out of range"}),
    [](const auto& info) { return std::string(info.param.name); });

// The draw 0 is divisible by 1, so MOD would hold here; the lower-case spelling alone makes the
// result false.
TEST(CoinflipOperator, UnknownOperatorIsFalse) {
    CCoinflipPrecondition precondition([](unsigned int* value) {
        *value = 0;
        return 0;
    });
    CSubstitutionManager manager;
    AttributeTable attributes{{L"Compare", L"mod"}, {L"Value", L"1"}};
    CapturedEngineLog log;
    EXPECT_FALSE(precondition.IsPreconditionSatisfied(attributes, &manager, nullptr));
    EXPECT_TRUE(log.Has(1, L"Unknown comparison operator: mod")) << log.Dump();
}

// Without the attribute, Value reads as !UNKNOWN, and that text is what does not convert.
TEST(CoinflipOperator, MissingValueIsNoNumber) {
    CSubstitutionManager manager;
    AttributeTable attributes{{L"Compare", L"MOD"}};
    CapturedEngineLog log;
    EXPECT_FALSE(CCoinflipPrecondition().IsPreconditionSatisfied(attributes, &manager, nullptr));
    EXPECT_TRUE(log.Has(1, L"Unable to convert !UNKNOWN to integers")) << log.Dump();
}

TEST(CoinflipOperator, SystemGeneratorDrawsAgainEachTime) {
    // With the real generator MOD 2 must come out both ways; 64 draws all alike happen with chance 2^-63.
    CCoinflipPrecondition precondition;
    CSubstitutionManager manager;
    int holds = 0;
    constexpr int kDraws = 64;
    // One precondition object serves all 64 rounds, so a number drawn once and kept would give 0
    // or 64 hits.
    for (int i = 0; i < kDraws; ++i) {
        AttributeTable attributes{{L"Compare", L"MOD"}, {L"Value", L"2"}};
        holds += precondition.IsPreconditionSatisfied(attributes, &manager, nullptr) ? 1 : 0;
    }
    EXPECT_GT(holds, 0);
    EXPECT_LT(holds, kDraws);
}

}  // namespace
}  // namespace XMLUpdater::v3
