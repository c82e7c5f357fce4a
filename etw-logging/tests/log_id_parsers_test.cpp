/*
 * Covers the two parsers that turn the digits of a log file name into numbers. Both take a pointer
 * and a length and return 0 on failure, so the value alone can't tell a failure from a real zero;
 * the reason appears only in the self-log. The cases therefore capture standard error around each
 * call and compare both value and log line.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <system_error>

#include "etw-logging/detail/log_id_parsers.h"
#include "logging_test_support.h"

namespace etw_logging::v1 {
namespace {

struct sort_case {
    std::wstring text;
    std::uint64_t value;
    std::errc logged;  // the error on the line; {} when nothing is logged
};

// "[generic:<value in hex>]" as the line shows the error.
std::string error_tag(std::errc error) {
    char text[32];
    std::snprintf(text, sizeof(text), "[generic:%x]", static_cast<unsigned>(error));
    return text;
}

// Joins the logging fixture with the parameter interface, as TestWithParam would bring in a second
// Test base.
class sort_id : public testing::logging_fixture, public ::testing::WithParamInterface<sort_case> {};

TEST_P(sort_id, parses_hex_or_logs_why_not) {
    const auto& c = GetParam();
    start_capture();
    EXPECT_EQ(parse_sort_id(c.text.data(), c.text.size()), c.value);
    const std::string output = stop_capture();
    if (c.logged == std::errc{}) {
        // A successful parse must log nothing at all.
        EXPECT_EQ(output, "");
    } else {
        EXPECT_NE(output.find(error_tag(c.logged) + " [etw] failed to convert '"), std::string::npos) << output;
        EXPECT_NE(output.find("to sort id"), std::string::npos) << output;
    }
}

// Seventeen digits starting with 1 make 2^64, one past the largest value. Text left over after
// valid digits, such as the final space or the x in 0x12, is a bad message, while text that
// doesn't start with a digit is an invalid argument. The 65 ones would overflow too, but their
// length is refused first.
INSTANTIATE_TEST_SUITE_P(
    cases, sort_id,
    ::testing::Values(sort_case{L"00aBcDeF01234567", 0x00abcdef01234567ULL, {}},
                      sort_case{L"ffffffffffffffff", 0xffffffffffffffffULL, {}},
                      sort_case{L"10000000000000000", 0, std::errc::result_out_of_range},
                      sort_case{L"0123456789abcdef ", 0, std::errc::bad_message},
                      sort_case{std::wstring(65, L'1'), 0, std::errc::value_too_large},
                      sort_case{L"", 0, std::errc::invalid_argument},
                      sort_case{L"0x12", 0, std::errc::bad_message},
                      sort_case{L"+12", 0, std::errc::invalid_argument}));

class sequence_id : public testing::logging_fixture {};

TEST_F(sequence_id, skips_leading_zeros) {
    EXPECT_EQ(parse_sequence_id(L"0001", 4), 1u);
    EXPECT_EQ(parse_sequence_id(L"4294967295", 10), 4294967295u);
    start_capture();
    // Removing the zeros leaves nothing, so this is an error logged with an empty text, not a
    // valid zero.
    EXPECT_EQ(parse_sequence_id(L"00", 2), 0u);
    // 2^32, one more than the largest sequence.
    EXPECT_EQ(parse_sequence_id(L"4294967296", 10), 0u);
    // Length is judged after the zeros are gone: eleven digits remain, which is too long, and the
    // log shows the shortened text.
    EXPECT_EQ(parse_sequence_id(L"00012345678901", 14), 0u);
    const std::string output = stop_capture();
    EXPECT_NE(output.find(error_tag(std::errc::invalid_argument) + " [etw] failed to convert '' to sequence id"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find(error_tag(std::errc::result_out_of_range) +
                          " [etw] failed to convert '4294967296' to sequence id"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find(error_tag(std::errc::value_too_large) +
                          " [etw] failed to convert '12345678901' to sequence id"),
              std::string::npos)
        << output;
}

}  // namespace
}  // namespace etw_logging::v1
