/*
 * Checks how decimal text becomes 64-bit numbers and how numeric codes become std::error_code
 * values. The number test runs from a table and catches the conversion exceptions, so one loop
 * compares both the values and the failure texts. The category test compares category objects by
 * address, because error categories are equal only when they are the same object.
 */
#include "XmlUpdater/Download/DecimalText.h"
#include "XmlUpdater/Download/FetchResult.h"
#include "XmlUpdater/Download/WinHttpCategory.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <stdexcept>

namespace XMLUpdater::v3::testing {
namespace fetch_text_test {
namespace {

struct NumberCase {
    const wchar_t* text;
    std::int64_t signedValue;
    const char* signedError;  // empty: no error
    std::uint64_t unsignedValue;
    const char* unsignedError;
};

// The minus sign is applied in the unsigned type, so "-1" wraps to 2^64 - 1 and
// "-9223372036854775808" gives 2^63. One past the signed maximum fails only as signed; 2^64 fails
// both ways.
const NumberCase kNumbers[] = {
    {L"5000", 5000, "", 5000, ""},
    {L"  42 bytes", 42, "", 42, ""},
    {L"-1", -1, "", 18446744073709551615ull, ""},
    {L"+7", 7, "", 7, ""},
    {L"9223372036854775807", 9223372036854775807ll, "", 9223372036854775807ull, ""},
    {L"9223372036854775808", 0, "stoll argument out of range", 9223372036854775808ull, ""},
    {L"-9223372036854775808", static_cast<std::int64_t>(-9223372036854775807ll - 1), "", 9223372036854775808ull, ""},
    {L"18446744073709551616", 0, "stoll argument out of range", 0, "stoull argument out of range"},
    {L"", 0, "invalid stoll argument", 0, "invalid stoull argument"},
    {L"bytes", 0, "invalid stoll argument", 0, "invalid stoull argument"},
    {L"-", 0, "invalid stoll argument", 0, "invalid stoull argument"},
};

TEST(DecimalTextTest, ReadsAsTheRunTimeConversionsDo) {
    for (const NumberCase& c : kNumbers) {
        SCOPED_TRACE(::testing::Message() << "case " << (&c - kNumbers));
        std::string error;
        try {
            EXPECT_EQ(ParseSigned64(c.text), c.signedValue);
        } catch (const std::logic_error& failure) {
            // Reached for both std::invalid_argument and std::out_of_range. The value comparison
            // was skipped then, so the zeros in the failing rows are never compared.
            error = failure.what();
        }
        EXPECT_EQ(error, c.signedError);
        // Without this, a row that fails only as signed would carry its text into the unsigned
        // check.
        error.clear();
        try {
            EXPECT_EQ(ParseUnsigned64(c.text), c.unsignedValue);
        } catch (const std::logic_error& failure) {
            error = failure.what();
        }
        EXPECT_EQ(error, c.unsignedError);
    }
}

TEST(WinHttpCategoryTest, StackNumbersHaveTheirCategoryAndOthersTheSystems) {
    EXPECT_STREQ(winhttp_category().name(), "winhttp_category");
    EXPECT_EQ(&MakeHttpErrorCode(12030).category(), &winhttp_category());
    // 12000 and 12193 still get the WinHTTP category, and 12194 is the first number past them that
    // doesn't.
    EXPECT_EQ(&MakeHttpErrorCode(12000).category(), &winhttp_category());
    EXPECT_EQ(&MakeHttpErrorCode(12193).category(), &winhttp_category());
    EXPECT_EQ(&MakeHttpErrorCode(12194).category(), &std::system_category());
    EXPECT_EQ(&MakeHttpErrorCode(5).category(), &std::system_category());
    EXPECT_FALSE(winhttp_category().message(12030).empty());
    // An error_code converts to true only for a nonzero value, so false here means success.
    EXPECT_FALSE(FetchComplete());
    // The fetch's own results are no errnos: 1 is an incomplete body, not "Operation not permitted".
    EXPECT_STREQ(FetchError(kFetchIncomplete).category().name(), "fetch_result");
    EXPECT_NE(FetchError(kFetchIncomplete), std::error_code(EPERM, std::generic_category()));
    EXPECT_EQ(FetchError(kFetchIncomplete).message(), "The body ended before Content-Length bytes arrived");
}

}  // namespace
}  // namespace fetch_text_test
}  // namespace XMLUpdater::v3::testing
