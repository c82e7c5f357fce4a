/*
 * Checks that opening a process yields a handle whose object type really is "Process", and that
 * failures keep enough context to explain them. The tests go through the public open call for
 * process ids and call the inner type check directly to feed it handles that a process open would
 * not produce. Error details are read from the context entries of the outcome's error record. Type
 * names are then mapped to enum values in a table, and a death test covers the terminate handler.
 */
#include <gtest/gtest.h>

#include "core_tech/error_category.h"
#include "core_tech/error_context.h"
#include "core_tech/object_query.h"
#include "core_tech/process_open.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/native/ProcessQuery.h"
#include "platform/process/ProcessInfo.h"
#include "platform/testing/TestMachineRoot.h"
#include "version_fixtures.h"

#include <cstring>
#include <exception>

namespace core_tech::v1 {
namespace process_open_test {
namespace {

// The narrow text of the record's entry `key`; "<none>" when there is no such entry.
std::string entry_text(const outcome_error_type& record, std::string_view key) {
    // A record may carry no context at all, so the pointer is tested before its entries are
    // walked.
    if (record.context() == nullptr) return "<none>";
    for (const context_entry& entry : record.context()->entries()) {
        // The variant's type is checked before std::get, which would throw on another alternative.
        // An entry with the right key but a different value type is passed over, and the first
        // text entry with the key wins.
        if (entry.key == key && std::holds_alternative<std::string>(entry.value)) return std::get<std::string>(entry.value);
    }
    return "<none>";
}

TEST(OpenProcessSafe, OwnProcessGivesAProcessHandle) {
    auto handle = open_process_safe(platform::CurrentProcessId(), platform::PROCESS_QUERY_LIMITED_INFORMATION,
                                    handle_behaviour::not_inheritable);
    ASSERT_TRUE(handle) << handle.error().message();
    // Asks the handle itself for its type, so the test does not depend on what the open call
    // claims to have returned.
    const auto type = query_object_type_name(handle->Get());
    ASSERT_TRUE(type);
    EXPECT_STREQ(type->text, "Process");
}

TEST(OpenProcessSafe, IdsThatNameNoProcessAreInvalidParameters) {
    // Zero, a large id taken to be unused, and the largest 32-bit value must all give Win32 error
    // 87, so a caller sees one code for an id without a process.
    for (const std::uint32_t id : {0u, 0x7FFFFFF0u, 0xFFFFFFFFu}) {
        EXPECT_EQ(open_process_safe(id, platform::PROCESS_QUERY_LIMITED_INFORMATION, handle_behaviour::not_inheritable)
                      .error(),
                  make_win32_error(87))
            << id;
    }
}

TEST(OpenProcessSafe, AnotherObjectIsRefusedWithItsType) {
    platform::testing::TestMachineRoot machine;
    testing::write_file(machine.Path() / "plain", {'x'});
    int error = 0;
    // A plain file supplies a valid descriptor of the wrong kind, so the type query succeeds and
    // only the comparison with "Process" can refuse it.
    platform::UniqueFd file = platform::OpenFileForReading(machine.Path() / "plain", error);
    ASSERT_TRUE(file.IsValid());
    // Ownership is moved into the check, so the file variable must not be used after this line.
    const auto result = detail::require_process_handle(std::move(file));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), make_generic_error(std::errc::illegal_byte_sequence));
    // The type that was found travels in the record beside the error code, since the code alone
    // does not say what the handle was.
    EXPECT_EQ(entry_text(result.error_record(), "actual type"), "File");
}

TEST(OpenProcessSafe, AnUnreadableTypeKeepsTheQueryError) {
    // There is no descriptor to query, so the query itself fails. Its NTSTATUS error must survive
    // instead of being replaced by the wrong-type error of the test above.
    const auto result = detail::require_process_handle(platform::UniqueFd());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().category(), ntstatus_category());
    EXPECT_EQ(entry_text(result.error_record(), "open_process_safe"), "unknown handle type");
}

struct type_case {
    const char* name;
    handle_type expected;
};

class HandleTypeNames : public ::testing::TestWithParam<type_case> {};

TEST_P(HandleTypeNames, MatchExactly) { EXPECT_EQ(handle_type_from_name(GetParam().name), GetParam().expected); }

// Besides the known names, the table holds near misses that must map to unknown: "process" differs
// in case only, "Processes" has a known name as its prefix, and "Proces" is one letter short.
// Prefix or case-blind matching would break these rows.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandleTypeNames,
    ::testing::Values(type_case{"File", handle_type::file}, type_case{"Process", handle_type::process},
                      type_case{"Thread", handle_type::thread}, type_case{"Key", handle_type::key},
                      type_case{"Token", handle_type::token}, type_case{"Event", handle_type::event},
                      type_case{"Job", handle_type::job}, type_case{"IoCompletion", handle_type::io_completion},
                      type_case{"Directory", handle_type::directory},
                      type_case{"SymbolicLink", handle_type::symbolic_link}, type_case{"process", handle_type::unknown},
                      type_case{"Processes", handle_type::unknown}, type_case{"Proces", handle_type::unknown},
                      type_case{"", handle_type::unknown}, type_case{"Timer", handle_type::unknown}));

// The death test runs its statement in a child process, so the terminate handler installed there
// does not stay behind for other tests.
TEST(FailFastOnTerminate, EndsTheProcess) {
    EXPECT_DEATH(
        {
            std::set_terminate(&fail_fast_on_terminate);
            std::terminate();
        },
        "");
}

}  // namespace
}  // namespace process_open_test
}  // namespace core_tech::v1
