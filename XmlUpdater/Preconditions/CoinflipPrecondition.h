#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/IPrecondition.h"

#include <cstdint>
#include <functional>

namespace XMLUpdater::v3 {

// Type CF: a random draw for staged roll-outs. "MOD" N holds with probability 1/N, "PERCENTAGE" P with P percent.
class CCoinflipPrecondition : public IPrecondition, public CPreconditionFactorySupport<CCoinflipPrecondition> {
public:
    // Draws one number; 0 on success, else an error number (rand_s's contract).
    using RandomSource = std::function<int(unsigned int*)>;

    CCoinflipPrecondition();
    explicit CCoinflipPrecondition(RandomSource source) : source_(std::move(source)) {}

    bool IsPreconditionSatisfied(AttributeTable& attributes, CSubstitutionManager* substitutor,
                                 std::shared_ptr<NTelemetry::NAdHoc::IEventSender> sender) override;

    bool CheckCoinFlipImpl(const std::wstring& compare, const std::wstring& value);

private:
    // The cryptographic draw; the C library's generator (seeded once per process) only when that fails.
    std::uint32_t Draw();

    RandomSource source_;
};

}  // namespace XMLUpdater::v3
