/*
 * Checks the error categories, the texts they give for a code, and how codes compare with the
 * registry conditions. Most tests run over tables of cases. Values are written there as unsigned
 * 32-bit numbers and cast to int, because that is what a category takes; a status with its top bit
 * set arrives as a negative number. The remaining tests cover the helpers behind the texts and the
 * choice between the last Win32 error and the last NT status, which are state of the platform
 * layer and are therefore cleared around their test.
 */
#include "core_tech/error_category.h"
#include "core-tech/src/message_tables.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/core/LastError.h"

#include <gtest/gtest.h>

#include <string>

namespace core_tech::v1 {
namespace {

// Read by a static object of default priority: the categories must already be usable then.
const std::string name_seen_during_static_init = win32_category().name();

// Compares the copy made before main, not what the category answers now.
TEST(ErrorCategory, UsableDuringStaticInitialisation) { EXPECT_EQ(name_seen_during_static_init, "win32"); }

// Holds the accessor function rather than the category, so that a test can call it repeatedly and
// compare the objects it returns.
struct named_category {
    const std::error_category& (*get)() noexcept;
    const char* name;
};

const named_category all_categories[] = {
    {&winhttp_category, "winhttp"},       {&bin_json_category, "bin_json"},
    {&time_utils_category, "time_utils"}, {&registry_error_category, "registry error"},
    {&wmi_error_category, "wmi error"},   {&win32_category, "win32"},
    {&ntstatus_category, "ntstatus"},     {&cabinet_category, "cabinet"},
};

TEST(ErrorCategory, NamesAndIdentity) {
    for (const named_category& entry : all_categories) {
        EXPECT_STREQ(entry.get().name(), entry.name);
        // Error categories are equal when they are the same object, so two calls of an accessor
        // must return the same address. Otherwise equal codes would compare as different.
        EXPECT_EQ(&entry.get(), &entry.get()) << entry.name;
        for (const named_category& other : all_categories) {
            // Compares positions in the array, so that an entry is not held against itself.
            if (&other != &entry) {
                EXPECT_NE(entry.get(), other.get()) << entry.name << " vs " << other.name;
            }
        }
        EXPECT_NE(entry.get(), std::generic_category());
        EXPECT_NE(entry.get(), std::system_category());
    }
}

// Accepts the bytes 0x20 to 0x7E. A line break, a tab or a byte of a longer UTF-8 character makes
// it false, while an empty text passes.
bool is_printable_ascii_line(const std::string& text) {
    for (const char c : text) {
        // The cast makes the range test independent of whether char is signed.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F) return false;
    }
    return true;
}

// The value is unsigned so that codes such as 0x80070005 can be written as they are; the test
// casts it to int.
struct message_case {
    const char* label;
    const std::error_category& (*category)() noexcept;
    std::uint32_t value;
    const char* expected;  // null: any non-empty printable line
};

class CategoryMessage : public ::testing::TestWithParam<message_case> {};

TEST_P(CategoryMessage, Text) {
    const message_case& c = GetParam();
    const std::string text = c.category().message(static_cast<int>(c.value));
    EXPECT_TRUE(is_printable_ascii_line(text)) << text;
    // A case without an expected text must still get a real one. The word unknown is refused,
    // since several categories answer with it when they have no text.
    if (c.expected != nullptr) {
        EXPECT_EQ(text, c.expected);
    } else {
        EXPECT_FALSE(text.empty());
        EXPECT_NE(text, "unknown");
    }
}

// A value without a text gives an empty string from win32 but unknown from the other categories
// listed here with such a value. Some codes carry a system error in their low 16 bits: 0x80070005
// in win32 and 0xC0070005 in ntstatus both end in 0005 and must give the text of 5. The negative
// cabinet case is 0xFFFFFFFF, which becomes -1 in the cast.
INSTANTIATE_TEST_SUITE_P(
    Tables, CategoryMessage,
    ::testing::Values(message_case{"bin_json_1", &bin_json_category, 1, "invalid type"},
                      message_case{"bin_json_2", &bin_json_category, 2, "data corrupted"},
                      message_case{"bin_json_3", &bin_json_category, 3, "not supported"},
                      message_case{"bin_json_0", &bin_json_category, 0, "unknown"},
                      message_case{"time_1", &time_utils_category, 1, "date must include at least 'yyyy-MM-dd'"},
                      message_case{"time_6", &time_utils_category, 6,
                                   "incomplete date, expected 'yyyy-MM-ddTHH:mm:ss'"},
                      message_case{"time_11", &time_utils_category, 11, "time millisecond is not numeric"},
                      message_case{"time_0", &time_utils_category, 0, "unknown"},
                      message_case{"time_12", &time_utils_category, 12, "unknown"},
                      message_case{"registry_0", &registry_error_category, 0, "none"},
                      message_case{"registry_1", &registry_error_category, 1, "not_found"},
                      message_case{"registry_2", &registry_error_category, 2, "deleted"},
                      message_case{"registry_3", &registry_error_category, 3, "invalid"},
                      message_case{"cabinet_0", &cabinet_category, 0, "FDIERROR_NONE"},
                      message_case{"cabinet_4", &cabinet_category, 4, "FDIERROR_CORRUPT_CABINET"},
                      message_case{"cabinet_12", &cabinet_category, 12, "FDIERROR_EOF"},
                      message_case{"cabinet_13", &cabinet_category, 13, "unknown"},
                      message_case{"cabinet_negative", &cabinet_category, 0xFFFFFFFFu, "unknown"},
                      message_case{"win32_5", &win32_category, 5, "Access was denied."},
                      message_case{"win32_2", &win32_category, 2, nullptr},
                      message_case{"win32_hresult_of_5", &win32_category, 0x80070005u, "Access was denied."},
                      message_case{"win32_no_text", &win32_category, 99999, ""},
                      message_case{"win32_dotnet_facility", &win32_category, 0x80131500u, ""},
                      message_case{"ntstatus_no_text", &ntstatus_category, 0xC0FFEE00u, "unknown"},
                      message_case{"ntstatus_not_found", &ntstatus_category, 0xC0000034u, nullptr},
                      message_case{"ntstatus_link_not_resolved", &ntstatus_category, 0xC0000280u,
                                   "The link could not be resolved."},
                      message_case{"ntstatus_not_a_reparse_point", &ntstatus_category, 0xC0000275u, "unknown"},
                      message_case{"ntstatus_of_system_code_5", &ntstatus_category, 0xC0070005u, "Access was denied."},
                      message_case{"ntstatus_of_system_code_without_text", &ntstatus_category, 0xC0079999u,
                                   "unknown"},
                      message_case{"winhttp_timeout", &winhttp_category, 12002, nullptr},
                      message_case{"winhttp_no_text", &winhttp_category, 1, "unknown"},
                      message_case{"wmi_not_found", &wmi_error_category, 0x80041002u, nullptr},
                      message_case{"wmi_status_without_text", &wmi_error_category, 0x80041049u, "unknown"},
                      message_case{"wmi_plain_win32", &wmi_error_category, 5, "Access was denied."}),
    [](const ::testing::TestParamInfo<message_case>& info) { return std::string(info.param.label); });

// Whatever Linux error a call meets, the log line and the page that name it have its text: the system error and the
// NT status of every errno the one table knows.
TEST(ErrorCategory, EveryCodeTheErrnoTableGivesHasItsText) {
    for (const platform::ErrnoTranslation& row : platform::ErrnoTable()) {
        SCOPED_TRACE(std::to_string(row.error));
        // The two checks differ because win32 shows a missing text as an empty string and ntstatus
        // as the word unknown.
        EXPECT_FALSE(win32_category().message(static_cast<int>(row.win32)).empty()) << row.win32;
        EXPECT_NE(ntstatus_category().message(row.status), "unknown") << std::hex << row.status;
    }
    // Checked by itself, so that it is covered whether or not a row of the table gives it.
    EXPECT_FALSE(win32_category().message(static_cast<int>(platform::ERROR_GEN_FAILURE)).empty());
}

TEST(ErrorCategory, Win32ValueWithTheNtBitIsAnsweredByNtstatus) {
    // The NT bit is 0x10000000: set on the status 0xC0000022 it gives 0xD0000022. Both categories
    // are asked with the bit still in place and must answer alike.
    EXPECT_EQ(win32_category().message(static_cast<int>(0xD0000022u)),
              ntstatus_category().message(static_cast<int>(0xD0000022u)));
    // The same with the bit added in the code: 0xC0000034 becomes 0xD0000034.
    EXPECT_EQ(win32_category().message(static_cast<int>(0x10000000u | 0xC0000034u)),
              ntstatus_category().message(static_cast<int>(0xD0000034u)));
}

TEST(ErrorCategory, WmiTextOfAWmiStatusComesFromTheWmiTable) {
    EXPECT_EQ(wmi_error_category().message(static_cast<int>(0x80041002u)), detail::wbem_message(0x80041002u));
    // The second check shows that the choice of table matters, since win32 has a different answer
    // for the same value.
    EXPECT_NE(wmi_error_category().message(static_cast<int>(0x80041002u)),
              win32_category().message(static_cast<int>(0x80041002u)));
}

// One code, one condition and whether the two must compare equal.
struct equivalence_case {
    const char* label;
    std::error_code code;
    registry_condition condition;
    bool expected;
};

class RegistryCondition : public ::testing::TestWithParam<equivalence_case> {};

TEST_P(RegistryCondition, Equivalence) {
    const equivalence_case& c = GetParam();
    // Comparing a code with a condition asks the categories of both sides, and one that says yes
    // is enough. A false case therefore shows that neither of them claims the match.
    EXPECT_EQ(c.code == make_error_condition(c.condition), c.expected);
    // Here the enumerator is turned into a condition implicitly, which works only if the enum is
    // registered as a condition type.
    EXPECT_EQ(c.code == c.condition, c.expected) << "through is_error_condition_enum";
}

// The match depends on the value and on the category. 0xC000017C counts as deleted and also as
// not_found, while 0xC0000034 counts as not_found but not as deleted. The same numbers in the
// generic category match nothing, and the condition none does not match a real error. The Win32
// code 2 is not taken as a missing registry key either.
INSTANTIATE_TEST_SUITE_P(
    Table, RegistryCondition,
    ::testing::Values(equivalence_case{"nt_not_found_is_not_found", make_ntstatus_error(0xC0000034u),
                                       registry_condition::not_found, true},
                      equivalence_case{"nt_not_found_is_not_deleted", make_ntstatus_error(0xC0000034u),
                                       registry_condition::deleted, false},
                      equivalence_case{"win32_key_deleted_is_not_found", make_win32_error(0xC000017Cu),
                                       registry_condition::not_found, true},
                      equivalence_case{"win32_key_deleted_is_deleted", make_win32_error(0xC000017Cu),
                                       registry_condition::deleted, true},
                      equivalence_case{"nt_key_deleted_is_deleted", make_ntstatus_error(0xC000017Cu),
                                       registry_condition::deleted, true},
                      equivalence_case{"generic_same_value_matches_nothing",
                                       std::error_code(static_cast<int>(0xC0000034u), std::generic_category()),
                                       registry_condition::not_found, false},
                      equivalence_case{"generic_key_deleted_matches_nothing",
                                       std::error_code(static_cast<int>(0xC000017Cu), std::generic_category()),
                                       registry_condition::deleted, false},
                      equivalence_case{"condition_none_matches_nothing", make_ntstatus_error(0xC0000034u),
                                       registry_condition::none, false},
                      equivalence_case{"other_nt_value", make_ntstatus_error(0xC0000022u),
                                       registry_condition::not_found, false},
                      equivalence_case{"win32_file_not_found_is_not_registry_not_found", make_win32_error(2),
                                       registry_condition::not_found, false}),
    [](const ::testing::TestParamInfo<equivalence_case>& info) { return std::string(info.param.label); });

TEST(ErrorCategory, UnknownRegistryConditionMatchesNothing) {
    // Built from a raw number, as no enumerator is used for it. Both codes that match a known
    // condition in the table above must fail against this one.
    const std::error_condition unknown(7, registry_error_category());
    EXPECT_FALSE(make_ntstatus_error(0xC0000034u) == unknown);
    EXPECT_FALSE(make_ntstatus_error(0xC000017Cu) == unknown);
}

TEST(ErrorCategory, CleanMessageText) {
    struct clean_case {
        std::string in;
        std::string out;
    };
    // Unprintable bytes at the end are cut off, while those further in become one blank each. In
    // the second case the two bytes between a and b turn into two blanks. The blank before the cut
    // tail in the fifth case was there from the start and stays.
    const clean_case cases[] = {
        {"Access was denied.\r\n", "Access was denied."},
        {"a\xC3\xA4"
         "b",
         "a  b"},  // one blank per UTF-8 byte
        {"x\x7F", "x"},
        {"\t\x01y", "  y"},
        {"trailing \xC3\xA4", "trailing "},  // only the non-ASCII tail goes
        {"", ""},
        {"\r\n", ""},
    };
    for (const clean_case& c : cases) EXPECT_EQ(detail::clean_message_text(c.in), c.out) << c.in;
}

TEST(ErrorCategory, WbemStatusRanges) {
    struct range_case {
        std::uint32_t value;
        bool expected;
    };
    // The cases sit on both sides of the range limits, which are inclusive. For example 0x80041001
    // and 0x80041049 are inside, 0x80041000 and 0x8004104A are outside, and the next range starts
    // at 0x80041050.
    const range_case cases[] = {
        {0x00040001u, false}, {0x00040002u, true},  {0x00040009u, true},  {0x0004000Au, false}, {0x00040010u, true},
        {0x00040017u, true},  {0x00040018u, false}, {0x80041000u, false}, {0x80041001u, true},  {0x80041049u, true},
        {0x8004104Au, false}, {0x80041050u, true},  {0x8004105Du, true},  {0x8004105Eu, false}, {0x8004105Fu, true},
        {0x8004107Au, true},  {0x8004107Bu, false}, {0x80041080u, true},  {0x8004108Au, true},  {0x8004108Bu, false},
        {0x80042001u, true},  {0x80042003u, true},  {0x80042004u, false}, {0x80044001u, true},  {0x80044031u, true},
        {0x80044032u, false}, {5u, false},
    };
    for (const range_case& c : cases) EXPECT_EQ(detail::is_wbem_status(c.value), c.expected) << std::hex << c.value;
}

TEST(ErrorCategory, ErrorFromLastError) {
    // Both values are cleared first, so that nothing left by an earlier test decides the result.
    platform::SetLastError(0);
    platform::SetLastNtStatus(0);
    // With neither value set the result is still an error, the generic code 101, and not a success
    // code.
    EXPECT_EQ(make_error_from_last_error(), make_generic_error(101));
    platform::SetLastNtStatus(static_cast<platform::NTSTATUS>(0xC0000022u));
    EXPECT_EQ(make_error_from_last_error(), make_ntstatus_error(0xC0000022u));
    // The NT status from the step before is still set, so this shows which of the two wins.
    platform::SetLastError(5);
    EXPECT_EQ(make_error_from_last_error(), make_win32_error(5)) << "the Win32 error comes first";
    // Leaves both values at zero for the tests that follow.
    platform::SetLastError(0);
    platform::SetLastNtStatus(0);
}

}  // namespace
}  // namespace core_tech::v1
