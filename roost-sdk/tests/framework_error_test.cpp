/*
 * Pins both directions of the framework error conversion: raw codes turned into std::error_code
 * must give fixed message texts, and error codes from several categories must collapse to the
 * expected framework value through one table.
 */
#include "roost-sdk/ctp/framework_error.h"

#include "core_tech/error_category.h"

#include <gtest/gtest.h>

namespace framework_error_test {
namespace {

TEST(framework_error, category_name_and_messages) {
    EXPECT_STREQ(ctp::framework_category().name(), "ctpframework");
    // The literal exceeds the int32_t maximum, so it is written unsigned and cast to the signed
    // parameter type.
    EXPECT_EQ(ctp::to_error_code(static_cast<std::int32_t>(0x8000000Eu)).message(), "operation timed out");
    EXPECT_EQ(ctp::to_error_code(0).message(), "success");
    EXPECT_EQ(ctp::to_error_code(0x7FFFFFFF).message(), "unknown error code");
    // Unassigned values on either side of zero share this fallback text, while 0x7FFFFFFF has its
    // own.
    EXPECT_EQ(ctp::to_error_code(1).message(), "(unrecognized error)");
    EXPECT_EQ(ctp::to_error_code(static_cast<std::int32_t>(0x80000010u)).message(), "(unrecognized error)");
}

// Unsigned expected values let literals such as 0x80000006u sit in braces without a narrowing
// error.
struct mapping_case {
    std::error_code error;
    std::uint32_t expected;
};

TEST(framework_error, to_framework_error_maps_the_listed_codes_and_nothing_else) {
    using core_tech::v1::make_win32_error;
    // Framework codes pass through unchanged; unmapped input, such as io_error or 0x800706BA,
    // yields 0x7FFFFFFF.
    const mapping_case cases[] = {
        {std::error_code(0, std::system_category()), 0},
        {ctp::to_error_code(static_cast<std::int32_t>(0x80000006u)), 0x80000006u},
        {ctp::to_error_code(0x7FFFFFFF), 0x7FFFFFFFu},
        {std::make_error_code(std::errc::not_enough_memory), 0x8000000Du},
        {std::make_error_code(std::errc::invalid_argument), 0x80000003u},
        {std::make_error_code(std::errc::timed_out), 0x8000000Eu},
        {std::make_error_code(std::errc::io_error), 0x7FFFFFFFu},
        {make_win32_error(0x8000000Bu), 0x80000008u},
        {make_win32_error(0x80004001u), 0x80000004u},
        {make_win32_error(0x80004005u), 0x80000000u},
        {make_win32_error(0x8000FFFFu), 0x80000001u},
        {make_win32_error(0x80070001u), 0x80000006u},
        {make_win32_error(0x80070005u), 0x8000000Au},
        {make_win32_error(0x8007000Eu), 0x8000000Du},
        {make_win32_error(0x80070015u), 0x80000005u},
        {make_win32_error(0x80070057u), 0x80000003u},
        {make_win32_error(0x800705B4u), 0x8000000Eu},
        {make_win32_error(0x800706BAu), 0x7FFFFFFFu},
    };
    for (const auto& c : cases) {
        // EXPECT_EQ lets later rows run after a mismatch, and the streamed category and value
        // identify the failing row.
        EXPECT_EQ(static_cast<std::uint32_t>(ctp::detail::to_framework_error(c.error)), c.expected)
            << c.error.category().name() << " " << c.error.value();
    }
}

}  // namespace
}  // namespace framework_error_test
