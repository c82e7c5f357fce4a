#include "platform/text/Utf16Units.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {
namespace {

static_assert(std::endian::native == std::endian::little, "16-bit units are copied in the machine's byte order");

// Inner loops of a fixed length: the optimiser vectorises them at -O2; the rest goes one by one.
constexpr std::size_t kBlock = 16;

}  // namespace

bool FitsSixteenBits(const wchar_t* text, std::size_t count) noexcept {
    std::uint32_t high = 0;
    std::size_t i = 0;
    for (; i + kBlock <= count; i += kBlock) {
        for (std::size_t j = 0; j < kBlock; ++j) high |= static_cast<std::uint32_t>(text[i + j]) >> 16;
    }
    for (; i < count; ++i) high |= static_cast<std::uint32_t>(text[i]) >> 16;
    return high == 0;
}

bool WideToLe16(const wchar_t* text, std::size_t count, std::uint8_t* out) noexcept {
    std::uint32_t high = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // As in WidenUnits: the test of the high halves is a reduction the optimiser leaves scalar at -O2. Each low
    // half is sign-extended first, so the saturating pack keeps it exactly.
    __m128i highs = _mm_setzero_si128();
    for (; i + 8 <= count; i += 8) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + 4));
        highs = _mm_or_si128(highs, _mm_srli_epi32(_mm_or_si128(first, second), 16));
        const __m128i low = _mm_srai_epi32(_mm_slli_epi32(first, 16), 16);
        const __m128i high16 = _mm_srai_epi32(_mm_slli_epi32(second, 16), 16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_packs_epi32(low, high16));
    }
    high = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi32(highs, _mm_setzero_si128())) != 0xFFFF);
#endif
    for (; i + kBlock <= count; i += kBlock) {
        std::uint16_t block[kBlock];
        for (std::size_t j = 0; j < kBlock; ++j) {
            const auto character = static_cast<std::uint32_t>(text[i + j]);
            high |= character >> 16;
            block[j] = static_cast<std::uint16_t>(character);
        }
        std::memcpy(out + 2 * i, block, sizeof block);
    }
    for (; i < count; ++i) {
        const auto character = static_cast<std::uint32_t>(text[i]);
        high |= character >> 16;
        const auto unit = static_cast<std::uint16_t>(character);
        std::memcpy(out + 2 * i, &unit, sizeof unit);
    }
    return high == 0;
}

namespace {

// Widens count little-endian units read from `in` (any alignment) into `out`; with Check, true when none was a
// surrogate. The surrogate test is a reduction, which the optimiser leaves scalar at -O2; spelled out it costs two
// vector instructions per eight units.
template <bool Check>
bool WidenLe16(const std::uint8_t* in, std::size_t count, wchar_t* out) noexcept {
    std::size_t i = 0;
    bool surrogates = false;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i mask = _mm_set1_epi16(static_cast<short>(0xF800));
    const __m128i lead = _mm_set1_epi16(static_cast<short>(0xD800));
    __m128i seen = zero;
    for (; i + 8 <= count; i += 8) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
        if constexpr (Check) seen = _mm_or_si128(seen, _mm_cmpeq_epi16(_mm_and_si128(block, mask), lead));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi16(block, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4), _mm_unpackhi_epi16(block, zero));
    }
    if constexpr (Check) surrogates = _mm_movemask_epi8(seen) != 0;
#endif
    for (; i < count; ++i) {
        std::uint16_t unit = 0;
        std::memcpy(&unit, in + 2 * i, sizeof unit);
        if constexpr (Check) surrogates = surrogates || (unit & 0xF800u) == 0xD800u;
        out[i] = static_cast<wchar_t>(unit);
    }
    return !surrogates;
}

}  // namespace

void Le16ToWide(const std::uint8_t* in, std::size_t count, wchar_t* out) noexcept {
    WidenLe16<false>(in, count, out);
}

bool Le16ToWideChecked(const std::uint8_t* in, std::size_t count, wchar_t* out) noexcept {
    return WidenLe16<true>(in, count, out);
}

bool WidenUnits(const char16_t* units, std::size_t count, wchar_t* out) noexcept {
    return WidenLe16<true>(reinterpret_cast<const std::uint8_t*>(units), count, out);
}

}  // namespace platform
