#include "core-tech-mini/Scrambling/ValueKeystream.h"

#include "core-tech-mini/Scrambling/ScrambleKeys.h"

#include <string>
#include <utility>

namespace CoreTech_mini {

ValueKeystream::ValueKeystream(std::string_view key) {
    std::string fallback;
    if (key.empty()) {
        fallback = LoadScrambleKeys().fallback;
        key = fallback;
    }
    for (int k = 0; k < 256; ++k) s_[k] = static_cast<std::uint8_t>(k);
    std::uint8_t j = 0;
    for (std::size_t k = 0; k < 256; ++k) {
        j = static_cast<std::uint8_t>(j + s_[k] + static_cast<std::uint8_t>(key[k % key.size()]));
        std::swap(s_[k], s_[j]);
    }
    i_ = 0;
    j_ = 0;
    ready_ = true;
    chain_ = Next();
}

std::uint8_t ValueKeystream::Next() noexcept {
    i_ = static_cast<std::uint8_t>(i_ + 1);
    j_ = static_cast<std::uint8_t>(j_ + s_[i_]);
    std::swap(s_[i_], s_[j_]);
    return s_[static_cast<std::uint8_t>(s_[i_] + s_[j_])];
}

void ValueKeystream::Scramble(const std::uint8_t* in, std::uint8_t* out, std::size_t length) noexcept {
    for (std::size_t n = 0; n < length; ++n) {
        const std::uint8_t t = in[n] ^ chain_;
        chain_ = t;
        const std::uint8_t k1 = Next();
        const std::uint8_t k2 = Next();
        out[n] = static_cast<std::uint8_t>((t ^ k1) + k2);
    }
}

void ValueKeystream::Unscramble(const std::uint8_t* in, std::uint8_t* out, std::size_t length) noexcept {
    for (std::size_t n = 0; n < length; ++n) {
        const std::uint8_t k1 = Next();
        const std::uint8_t k2 = Next();
        const std::uint8_t t = static_cast<std::uint8_t>(in[n] - k2) ^ k1;
        out[n] = t ^ chain_;
        chain_ = t;
    }
}

}  // namespace CoreTech_mini
