/*
 * Turns numeric HTTP failures into std::error_code values. The number's range alone picks the
 * category; the table of texts is not consulted for that, so a number in the range without a text
 * still belongs to the HTTP category.
 */
#include "XmlUpdater/Download/WinHttpCategory.h"

#include "XmlUpdater/Download/CodeTextCategory.h"
#include "XmlUpdater/Download/HttpErrors.h"

#include <cstdint>

namespace XMLUpdater::v3 {
namespace {

// Both ends are inclusive: 12000 and 12193 get the HTTP category, 11999 and 12194 the system's.
constexpr int kFirstWinHttpError = 12000;
constexpr int kLastWinHttpError = 12193;

// std::error_code carries an int, so the unsigned error numbers are converted once here; constexpr
// lets the table below be constexpr too.
constexpr int Code(std::uint32_t error) { return static_cast<int>(error); }

// The stack's usual texts for the numbers this engine produces.
constexpr CodeText kTexts[] = {
    {Code(kErrorWinHttpTimeout), "The operation timed out"},
    {Code(kErrorWinHttpInternalError), "An internal error occurred in the HTTP stack"},
    {Code(kErrorWinHttpInvalidUrl), "The URL is invalid"},
    {Code(kErrorWinHttpUnrecognizedScheme), "The URL does not use a recognized protocol"},
    {Code(kErrorWinHttpNameNotResolved), "The server name or address could not be resolved"},
    {Code(kErrorWinHttpOperationCancelled), "The operation was canceled"},
    {Code(kErrorWinHttpIncorrectHandleState), "The handle is in the wrong state for the requested operation"},
    {Code(kErrorWinHttpCannotConnect), "A connection with the server could not be established"},
    {Code(kErrorWinHttpConnectionError), "The connection with the server was terminated abnormally"},
    {Code(kErrorWinHttpHeaderNotFound), "The requested header could not be located"},
    {Code(kErrorWinHttpInvalidServerResponse), "The server returned an invalid or unrecognized response"},
    {Code(kErrorWinHttpSecureFailure), "A security error occurred"},
};

}  // namespace

const std::error_category& winhttp_category() noexcept {
    // One object serves the whole process, made on first use. Error categories compare by address,
    // so a second instance would make codes with the same number compare unequal.
    static const CodeTextCategory category("winhttp_category", kTexts, "Windows HTTP error");
    return category;
}

std::error_code MakeHttpErrorCode(int code) noexcept {
    if (code >= kFirstWinHttpError && code <= kLastWinHttpError) return {code, winhttp_category()};
    return {code, std::system_category()};
}

}  // namespace XMLUpdater::v3
