/*
 * Finds the signature trailer by counting back from the end of a text, checks its exact form and
 * turns its digits into bytes. The split looks at no more than the last three bytes, so the strict
 * check is a separate step on its result.
 */
#include "cv-av-sig-lib/CvCryptoLib/SignatureTrailer.h"

#include <cstring>

namespace CvCryptoLib {
namespace {

int DigitValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<SignatureTrailer> SplitSignatureTrailer(const std::uint8_t* text, std::size_t length) noexcept {
    if (text == nullptr) return std::nullopt;
    // The length test must come first, or a shorter text would be read before its start.
    const bool comment = length >= 3 && std::memcmp(text + length - 3, "-->", 3) == 0;
    const std::size_t opener = comment ? 6 : 4;
    const std::size_t closer = comment ? 3 : 2;
    // Guards the unsigned subtractions below against wrapping: 4 + 128 + 2 = 134 bytes are needed,
    // or 6 + 128 + 3 = 137 for the comment form.
    if (length < opener + kSignatureDigitCount + closer) return std::nullopt;
    const std::size_t digitsOffset = length - closer - kSignatureDigitCount;
    return SignatureTrailer{digitsOffset - opener, opener, digitsOffset, closer};
}

// Takes no text length, so the trailer must come from a split of this same text to keep the reads
// in bounds.
bool IsExactSignatureLine(const std::uint8_t* text, const SignatureTrailer& trailer) noexcept {
    if (text == nullptr) return false;
    const bool comment = trailer.closerLength == 3;
    const char* opener = comment ? "\r\n<!--" : "\r\n//";
    const char* closer = comment ? "-->" : "++";
    if (trailer.openerLength != std::strlen(opener) || trailer.closerLength != std::strlen(closer) ||
        trailer.digitsOffset != trailer.signedLength + trailer.openerLength) {
        return false;
    }
    if (std::memcmp(text + trailer.signedLength, opener, trailer.openerLength) != 0 ||
        std::memcmp(text + trailer.digitsOffset + kSignatureDigitCount, closer, trailer.closerLength) != 0) {
        return false;
    }
    for (std::size_t i = 0; i < kSignatureDigitCount; ++i) {
        if (DigitValue(static_cast<char>(text[trailer.digitsOffset + i])) < 0) return false;
    }
    return true;
}

void ReadSignatureDigits(const char* digits, std::size_t pairs, std::uint8_t* output) noexcept {
    for (std::size_t i = 0; i < pairs; ++i) {
        const int high = DigitValue(digits[2 * i]);
        // The bad high digit decides alone: "g1" gives 0, while "1g" gives 1 and not 16.
        const int low = high < 0 ? -1 : DigitValue(digits[2 * i + 1]);
        if (high < 0) {
            output[i] = 0;
        } else if (low < 0) {
            output[i] = static_cast<std::uint8_t>(high);
        } else {
            output[i] = static_cast<std::uint8_t>(high * 16 + low);
        }
    }
}

}  // namespace CvCryptoLib
