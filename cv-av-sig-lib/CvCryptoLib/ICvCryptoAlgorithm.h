#pragma once

#include <cstdint>

namespace CvCryptoLib {

// The algorithm an object works with; an object without traits answers 0 and an empty name.
class ICvCryptoAlgorithm {
public:
    virtual ~ICvCryptoAlgorithm() = default;
    virtual std::uint32_t AlgorithmId() const noexcept = 0;
    virtual const wchar_t* AlgorithmName() const noexcept = 0;
};

}  // namespace CvCryptoLib
