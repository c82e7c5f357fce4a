/*
 * Decides a precondition by chance: one random number is drawn and tested against the script's
 * Value in the way Compare names. IsPreconditionSatisfied reads the two attributes and
 * CheckCoinFlipImpl converts, draws and compares. The number comes from the injected source_, with
 * the C library's generator as the fallback. Bad input is logged and counts as not satisfied.
 */
#include "XmlUpdater/Preconditions/CoinflipPrecondition.h"

#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "XmlUpdater/Preconditions/PreconditionArguments.h"

#include "platform/core/InterruptTime.h"
#include "platform/time/RandomBytes.h"
#include "platform/time/WallClock.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

namespace XMLUpdater::v3 {
namespace {

constexpr const wchar_t* kFunction = L"XMLUpdater::v3::CCoinflipPrecondition::CheckCoinFlipImpl";
constexpr std::uint64_t kTicksPerMillisecond = 10000;  // interrupt time counts 100 ns

void SeedFallbackGenerator() {
    static std::once_flag seeded;
    std::call_once(seeded, [] {
        std::uint64_t interruptTime = 0;
        platform::QueryInterruptTime(&interruptTime);
        const auto seconds = static_cast<std::uint32_t>(platform::SystemWallClock().NowUnixSeconds());
        const auto ticks = static_cast<std::uint32_t>(interruptTime / kTicksPerMillisecond);
        // The product is unsigned, so an overflow wraps modulo 2^32 and is well defined.
        std::srand(seconds * ticks);
    });
}

}  // namespace

CCoinflipPrecondition::CCoinflipPrecondition() : source_([](unsigned int* value) { return platform::rand_s(value); }) {}

bool CCoinflipPrecondition::IsPreconditionSatisfied(AttributeTable& attributes, CSubstitutionManager* substitutor,
                                                    std::shared_ptr<NTelemetry::NAdHoc::IEventSender>) {
    std::vector<std::wstring> values;
    if (!CPreconditionArguments::Read(attributes, substitutor, {L"Compare", L"Value"}, values,
                                      L"XMLUpdater::v3::CCoinflipPrecondition::IsPreconditionSatisfied")) {
        return false;
    }
    return CheckCoinFlipImpl(values[0], values[1]);
}

std::uint32_t CCoinflipPrecondition::Draw() {
    unsigned int drawn = 0;
    // An empty source_ is tested first, because calling an empty std::function throws.
    if (source_ && source_(&drawn) == 0) return drawn;
    return static_cast<std::uint32_t>(std::rand());
}

bool CCoinflipPrecondition::CheckCoinFlipImpl(const std::wstring& compare, const std::wstring& value) {
    std::int64_t limit = 0;
    try {
        // Only the leading number counts: "25abc" gives 25, while text without one throws and ends
        // in the general handler below.
        limit = std::stoll(value);
    } catch (const std::out_of_range&) {
        XMLUPDATER_LOG(1, kPreconditionLogSource, kFunction, L"Unable to convert %s to integers, out of range",
                       value.c_str());
        return false;
    } catch (...) {
        XMLUPDATER_LOG(1, kPreconditionLogSource, kFunction, L"Unable to convert %s to integers", value.c_str());
        return false;
    }
    // A zero divisor would be undefined behaviour in the MOD branch; the check stands before the
    // operator is looked at, so it covers PERCENTAGE too.
    if (limit == 0) {
        XMLUPDATER_LOG(1, kPreconditionLogSource, kFunction, L"value cannot be zero.");
        return false;
    }
    SeedFallbackGenerator();
    // Widened to 64 bits so that the full unsigned range stays non-negative and both remainders
    // below start from a value of at least 0.
    const auto drawn = static_cast<std::int64_t>(Draw());
    if (compare == L"MOD") return drawn % limit == 0;
    // The remainder plus one lies in 1 to 100. With a limit of 25, a draw of 224 gives 25 and
    // holds, 225 gives 26 and fails; a negative limit never holds and 100 or more always does.
    if (compare == L"PERCENTAGE") return drawn % 100 + 1 <= limit;
    XMLUPDATER_LOG(1, kPreconditionLogSource, kFunction, L"Unknown comparison operator: %s", compare.c_str());
    return false;
}

}  // namespace XMLUpdater::v3
