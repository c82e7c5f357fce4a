/*
 * Checks the table of system functions that is filled at start-up and then kept on a read-only
 * page. Code reads an entry through api_function with its id or by index, and a null function
 * means that the entry has no counterpart here. Some tests look at the live table; others resolve
 * a table of their own with fake resolvers, or replace live entries through a scoped override that
 * puts them back. The death tests write to the page in a child process and expect it to die. The
 * fake directory query records its arguments in one shared object, which the forwarding test reads
 * after each call.
 */
#include "core_tech/dynamic_api.h"
#include "core_tech/registry_api.h"
#include "core_tech/library_startup.h"
#include "core_tech/testing/dynamic_api_override.h"
#include "platform/core/LastError.h"
#include "platform/core/Thread.h"
#include "platform/native/NtStatus.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace core_tech::v1::detail {
namespace {

// A write to a read-only page: SIGSEGV, or under the address sanitizer its report and exit status.
bool DiedOfAccessViolation(int status) {
    // Takes the raw wait status of the child. Under the sanitizer a non-zero exit alone does not
    // say why the child ended, so the death tests match the text of the report as well.
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
}
#if defined(__SANITIZE_ADDRESS__)
// The middle part lets other lines of the report stand between the two phrases.
constexpr const char* kAccessViolationText = "SEGV(.|\n)*WRITE memory access";
// The expected report must reach the dying child's stderr, where it is matched, also when a run sends reports to files.
void SendSanitizerReportToStderr() { __sanitizer_set_report_path("stderr"); }
#else
constexpr const char* kAccessViolationText = "";
// Does nothing, so that the death tests can make the same call in both builds.
void SendSanitizerReportToStderr() {}
#endif

// What an ordinary static object of the program sees while it is constructed.
struct seen_at_static_init {
    bool read_only = dynamic_api_table_is_read_only();
    bool thread_description_present = api_function<api_id::SetThreadDescription>() != nullptr;
    const std::error_category* system = system_category_pointer;
};
// The member initialisers run while this object is constructed, before main, and keep what they
// saw for the test below. The table must therefore be filled and protected, and the category
// pointer set, before the ordinary static objects are built.
const seen_at_static_init static_view;

TEST(LibraryStartup, RunsBeforeOtherStaticObjects) {
    EXPECT_TRUE(static_view.read_only);
    EXPECT_TRUE(static_view.thread_description_present);
    EXPECT_EQ(static_view.system, &std::system_category());
}

TEST(LibraryStartup, ProcessState) {
    EXPECT_TRUE(fast_fail_available);
    EXPECT_EQ(generic_category_pointer, &std::generic_category());
    EXPECT_EQ(system_category_pointer, &std::system_category());
    EXPECT_FALSE(is_wow64);
    // The module name is given as a pointer and a length, so the string is built from both.
    EXPECT_EQ(std::wstring(message_wait_import.module_name, message_wait_import.module_name_length), L"user32.dll");
    EXPECT_STREQ(message_wait_import.function_name, "MsgWaitForMultipleObjectsEx");
    // Holds as long as nothing that runs earlier in the process changes the state or the error of
    // this import.
    EXPECT_EQ(message_wait_import.state.load(), 0u);
    EXPECT_EQ(message_wait_import.error.load(), 0u);
}

// Memory is protected in whole pages. Starting on a page boundary and filling 4096 bytes keeps
// other data off the table's page, so that making it read-only hits nothing else.
TEST(DynamicApiTable, OwnsOneAlignedPage) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&dynamic_api_table) % 4096, 0u);
    EXPECT_EQ(sizeof(dynamic_api_table), 4096u);
}

TEST(DynamicApiTable, SystemFields) {
    EXPECT_EQ(dynamic_api_table.system_info.pageSize, static_cast<std::uint32_t>(::sysconf(_SC_PAGESIZE)));
    EXPECT_GE(dynamic_api_table.system_info.numberOfProcessors, 1u);
    // A minimum of zero passes too, since zero leaves no remainder.
    EXPECT_EQ(dynamic_api_table.large_page_minimum % dynamic_api_table.system_info.pageSize, 0u);
    ASSERT_NE(dynamic_api_table.module_handle, nullptr);
    // The literal is split because a hex escape takes in every hex digit that follows, and the E
    // would be read as one.
    EXPECT_EQ(std::memcmp(dynamic_api_table.module_handle,
                          "\x7F"
                          "ELF",
                          4),
              0)
        << "the program's own image";
}

TEST(DynamicApiTable, EveryEntryIsNamedInTableOrder) {
    for (std::size_t i = 0; i < api_entry_count; ++i) {
        EXPECT_STREQ(dynamic_api_table.entries[i].name, api_descriptors[i].name) << i;
    }
    // The fixed positions catch an entry that was inserted or moved in the table and the
    // descriptors alike, which the loop above would not notice. Indexes count from zero, so index
    // 46 is the 47th entry.
    EXPECT_STREQ(dynamic_api_table.entries[0].name, "GetProcessMitigationPolicy");
    EXPECT_STREQ(dynamic_api_table.entries[api_index(api_id::RtlUnicodeToUTF8N)].name, "RtlUnicodeToUTF8N");
    EXPECT_EQ(api_index(api_id::RtlUnicodeToUTF8N), 46u) << "entry 47 of the table";
    EXPECT_STREQ(dynamic_api_table.entries[76].name, "volatile_read_8");
}

// Says whether the function pointer of an entry must be set or null on this platform.
struct presence_case {
    api_id id;
    bool present;
};

TEST(DynamicApiTable, EntriesWithAPlatformCounterpartArePresent) {
    const presence_case cases[] = {
        {api_id::QueryUnbiasedInterruptTimePrecise, true},
        {api_id::QueryInterruptTime, true},
        {api_id::QueryInterruptTimePrecise, true},
        {api_id::SetThreadDescription, true},
        {api_id::VirtualProtect, true},
        {api_id::RtlUnicodeToUTF8N, true},
        {api_id::NtQueryInformationThread, true},
        {api_id::ReadDirectoryChangesExW, true},  // the fallback
        {api_id::volatile_read_1, true},
        {api_id::volatile_read_8, true},
        {api_id::NtClose, false},
        {api_id::NtCreateKey, true},
        {api_id::NtRenameKey, true},
        {api_id::NtNotifyChangeMultipleKeys, false},  // its event is a descriptor here: callers use the platform call
        {api_id::NtQueryInformationProcess, true},
        {api_id::NtQuerySystemInformation, true},
        {api_id::NtQueryObject, true},
        {api_id::NtCreateFile, true},
        {api_id::NtTraceControl, true},
        {api_id::RtlDecompressBuffer, false},
        {api_id::NtQueryDirectoryFile, false},
        {api_id::NtQueryDirectoryFileEx, false},  // no fallback without NtQueryDirectoryFile
        {api_id::OutputDebugStringW, false},
    };
    for (const presence_case& c : cases) {
        EXPECT_EQ(dynamic_api_table.entries[api_index(c.id)].function != nullptr, c.present)
            << dynamic_api_table.entries[api_index(c.id)].name;
    }
}

TEST(DynamicApiTable, RegistryCopyHoldsTheTwelveRegistryEntries) {
    EXPECT_STREQ(registry_api.NtClose.name, "NtClose");
    EXPECT_STREQ(registry_api.NtCreateKey.name, "NtCreateKey");
    EXPECT_STREQ(registry_api.NtQueryValueKey.name, "NtQueryValueKey");
    EXPECT_STREQ(registry_api.NtNotifyChangeMultipleKeys.name, "NtNotifyChangeMultipleKeys");
    // Key handles are closed in the registry store, whatever the table's NtClose closes.
    EXPECT_EQ(registry_api.NtClose.function, registry_close_entry().function);
    EXPECT_NE(registry_api.NtClose.function, nullptr);
    // Unlike NtClose, this entry must be the same pointer as in the table.
    EXPECT_EQ(registry_api.NtOpenKeyEx.function, dynamic_api_table.entries[api_index(api_id::NtOpenKeyEx)].function);
    EXPECT_NE(registry_api.NtOpenKeyEx.function, nullptr);
    // An entry that is null in the table stays null in the copy; the presence cases above list it
    // as absent.
    EXPECT_EQ(registry_api.NtNotifyChangeMultipleKeys.function, nullptr);
}

TEST(DynamicApiTable, ThreadEntriesNameAndQueryTheCallingThread) {
    // Runs on a thread of its own so that the thread of the test runner keeps its name. A failed
    // ASSERT in the lambda ends the lambda, not the test.
    std::thread worker([] {
        const auto set = api_function<api_id::SetThreadDescription>();
        const auto query = api_function<api_id::NtQueryInformationThread>();
        ASSERT_NE(set, nullptr);
        ASSERT_NE(query, nullptr);
        EXPECT_EQ(set(L"etw: start session"), platform::S_OK);
        // Aligned to 8 because the bytes are read below as a structure that holds a pointer.
        alignas(8) unsigned char buffer[8191];
        std::uint32_t returned = 0;
        ASSERT_EQ(query(platform::ThreadNameInformationClass, buffer, sizeof(buffer), &returned),
                  platform::STATUS_SUCCESS);
        const auto* info = reinterpret_cast<const platform::ThreadNameInformation*>(buffer);
        // Length counts bytes while the string constructor wants characters. The name has 18
        // characters, so with a wchar_t of four bytes Length is 72 and the division gives 18
        // again.
        EXPECT_EQ(std::wstring(info->ThreadName.Buffer, info->ThreadName.Length / sizeof(wchar_t)),
                  L"etw: start session");
    });
    // The join comes before the end of the test, as destroying a thread that is still joinable
    // ends the process.
    worker.join();
}

TEST(DynamicApiTable, Utf8EntryConverts) {
    const auto convert = api_function<api_id::RtlUnicodeToUTF8N>();
    ASSERT_NE(convert, nullptr);
    const std::wstring text = L"\u00E4b";
    char out[8] = {};
    // Receives the number of bytes written. The input size is passed in bytes too, hence the
    // multiplication. The first character takes two bytes in UTF-8 and the b one, so three are
    // expected.
    std::uint32_t written = 0;
    EXPECT_EQ(
        convert(out, sizeof(out), &written, text.data(), static_cast<std::uint32_t>(text.size() * sizeof(wchar_t))),
        platform::STATUS_SUCCESS);
    // Split after the escape, since the b would otherwise be read as a further hex digit.
    EXPECT_EQ(std::string(out, written),
              "\xC3\xA4"
              "b");
}

TEST(DynamicApiTable, InterruptTimeEntriesAdvance) {
    std::uint64_t biased = 0, unbiased = 0, later = 0;
    // The order of the calls matters: the last reading is compared with the two before it and may
    // not be smaller than either.
    api_function<api_id::QueryInterruptTime>()(&biased);
    api_function<api_id::QueryUnbiasedInterruptTimePrecise>()(&unbiased);
    api_function<api_id::QueryInterruptTimePrecise>()(&later);
    EXPECT_GT(biased, 0u);
    EXPECT_GE(later, biased);
    EXPECT_GE(later, unbiased) << "time since boot includes suspended time";
}

TEST(DynamicApiTable, VolatileReaders) {
    // The expected values are those of a little-endian machine, where the byte at the lowest
    // address is 0x88. Reading two bytes from there gives 0x7788 and reading four gives
    // 0x55667788.
    const std::uint64_t value = 0x1122334455667788ull;
    EXPECT_EQ(api_function<api_id::volatile_read_1>()(&value), 0x88u);
    EXPECT_EQ(api_function<api_id::volatile_read_2>()(&value), 0x7788u);
    EXPECT_EQ(api_function<api_id::volatile_read_4>()(&value), 0x55667788u);
    EXPECT_EQ(api_function<api_id::volatile_read_8>()(&value), value);
}

// Each refusal sets a status and the Win32 error the system gives for that status.
TEST(DynamicApiTable, DirectoryChangesFallbackRefusesWithTheStatusAndItsSystemError) {
    const auto read_changes = api_function<api_id::ReadDirectoryChangesExW>();
    // Makes sure that the refusals below come from the library's own fallback. Both sides are cast
    // to the common pointer type so that they can be compared.
    ASSERT_EQ(reinterpret_cast<api_proc>(read_changes),
              reinterpret_cast<api_proc>(&read_directory_changes_ex_fallback));
    struct refusal {
        std::uint32_t information_class;
        std::uint32_t status;
        std::uint32_t error;
    };
    const refusal refusals[] = {
        // Not served until the directory monitor comes: STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION.
        {ReadDirectoryNotifyInformation, 0xC0000002u, 1},
        {ReadDirectoryNotifyExtendedInformation, 0xC0000010u, 1},
    };
    for (const refusal& r : refusals) {
        SCOPED_TRACE(r.information_class);
        // Both values are cleared before each call. The two cases expect the same error, so one
        // left over from the first could otherwise make the second pass.
        platform::SetLastError(0);
        platform::SetLastNtStatus(0);
        std::uint32_t returned = 0;
        // The calls differ in nothing but the information class, so it is the class that decides
        // which status is set.
        EXPECT_FALSE(read_changes(-1, nullptr, 0, false, 0, &returned, nullptr, nullptr, r.information_class));
        EXPECT_EQ(platform::GetLastError(), r.error);
        EXPECT_EQ(static_cast<std::uint32_t>(platform::GetLastNtStatus()), r.status);
    }
}

TEST(DynamicApiTableDeathTest, WritingTheTableAfterStartUpCrashes) {
    // In this style the child runs the test program afresh, so start-up fills and protects the
    // table there as well.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SendSanitizerReportToStderr();
            auto* volatile entry = &dynamic_api_table.entries[api_index(api_id::SetThreadDescription)];
            entry->function = nullptr;
        },
        DiedOfAccessViolation, kAccessViolationText);
}

// Arguments a fake NtQueryDirectoryFile received.
struct directory_call {
    int calls = 0;
    int file = 0;
    std::uint32_t information_class = 0;
    bool return_single_entry = false;
    bool restart_scan = false;
};
// Shared by the fake and the test of the flags. The count goes on rising, so a test compares it
// with the value taken before its call.
directory_call last_directory_call;

platform::NTSTATUS fake_query_directory_file(int file, void*, void*, void*, io_status_block*, void*, std::uint32_t,
                                             std::uint32_t information_class, bool return_single_entry,
                                             const platform::UnicodeString*, bool restart_scan) {
    // The old count is read while the new value is being built, before the assignment replaces the
    // whole object.
    last_directory_call = {last_directory_call.calls + 1, file, information_class, return_single_entry, restart_scan};
    return platform::STATUS_SUCCESS;
}

// Answers for one function of ntdll.dll and gives null for every other name, as if the system had
// nothing else.
api_proc resolver_with_directory_query(const char* module, const char* name) noexcept {
    if (std::strcmp(module, "ntdll.dll") == 0 && std::strcmp(name, "NtQueryDirectoryFile") == 0) {
        return reinterpret_cast<api_proc>(&fake_query_directory_file);
    }
    return nullptr;
}

// Adds the newer query and leaves the other names to the resolver above. The address it returns is
// compared in the test below and not called.
api_proc resolver_with_both_directory_queries(const char* module, const char* name) noexcept {
    if (std::strcmp(module, "ntdll.dll") == 0 && std::strcmp(name, "NtQueryDirectoryFileEx") == 0) {
        return reinterpret_cast<api_proc>(&resolver_with_both_directory_queries);  // any distinct address
    }
    return resolver_with_directory_query(module, name);
}

api_proc resolver_with_nothing(const char*, const char*) noexcept { return nullptr; }

TEST(DynamicApiResolution, DirectoryQueryFallsBackOnlyWhenTheOlderQueryExists) {
    // A separate table on the heap, so the live read-only one is not touched. It is resolved three
    // times, and each pass must replace what the one before left: the last expects null where the
    // second had set a pointer.
    auto table = std::make_unique<dynamic_api_table_t>();
    resolve_api_entries(*table, &resolver_with_directory_query);
    EXPECT_EQ(table->entries[api_index(api_id::NtQueryDirectoryFileEx)].function,
              reinterpret_cast<api_proc>(&query_directory_file_ex_fallback));

    resolve_api_entries(*table, &resolver_with_both_directory_queries);
    EXPECT_EQ(table->entries[api_index(api_id::NtQueryDirectoryFileEx)].function,
              reinterpret_cast<api_proc>(&resolver_with_both_directory_queries));

    resolve_api_entries(*table, &resolver_with_nothing);
    EXPECT_EQ(table->entries[api_index(api_id::NtQueryDirectoryFileEx)].function, nullptr);
    // This fallback does not depend on another entry, so it is there even when the resolver finds
    // nothing.
    EXPECT_EQ(table->entries[api_index(api_id::ReadDirectoryChangesExW)].function,
              reinterpret_cast<api_proc>(&read_directory_changes_ex_fallback));
    EXPECT_NE(table->entries[api_index(api_id::volatile_read_4)].function, nullptr) << "the library's own readers";
    EXPECT_EQ(table->entries[api_index(api_id::SetThreadDescription)].function, nullptr);
    // An entry that could not be resolved still carries its name.
    EXPECT_STREQ(table->entries[api_index(api_id::SetThreadDescription)].name, "SetThreadDescription");
}

TEST(DynamicApiResolution, DirectoryQueryFallbackForwardsTheQueryFlags) {
    testing::scoped_dynamic_api_override override;
    // The fallback is called directly below and reaches the fake through this entry of the live
    // table.
    override.set<api_id::NtQueryDirectoryFile>(&fake_query_directory_file);
    struct flag_case {
        std::uint32_t flags;
        bool single;
        bool restart;
    };
    // Bit 0 of the flags asks for a restart of the scan and bit 1 for a single entry. Flags of 2
    // therefore give single true and restart false, and 3 sets both.
    const flag_case cases[] = {{0, false, false}, {1, false, true}, {2, true, false}, {3, true, true}};
    for (const flag_case& c : cases) {
        // The count must rise by exactly one, which shows that the recorded arguments belong to
        // this call.
        const int before = last_directory_call.calls;
        EXPECT_EQ(
            query_directory_file_ex_fallback(7, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 37, c.flags, nullptr),
            platform::STATUS_SUCCESS);
        EXPECT_EQ(last_directory_call.calls, before + 1);
        EXPECT_EQ(last_directory_call.file, 7);
        EXPECT_EQ(last_directory_call.information_class, 37u);
        EXPECT_EQ(last_directory_call.return_single_entry, c.single) << c.flags;
        EXPECT_EQ(last_directory_call.restart_scan, c.restart) << c.flags;
    }
}

TEST(DynamicApiOverride, MakesAnEntryNullForOneScopeOnly) {
    // Taken before the override exists, to show that leaving the inner scope puts the same pointer
    // back.
    const api_proc original = dynamic_api_table.entries[api_index(api_id::SetThreadDescription)].function;
    {
        testing::scoped_dynamic_api_override override;
        override.clear(api_id::SetThreadDescription);
        EXPECT_EQ(api_function<api_id::SetThreadDescription>(), nullptr);
    }
    EXPECT_EQ(dynamic_api_table.entries[api_index(api_id::SetThreadDescription)].function, original);
}

TEST(DynamicApiOverrideDeathTest, LeavesThePageReadOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    {
        // The override has to make the page writable to change an entry. This scope ends before
        // the write below, which must then fail as it does after start-up.
        testing::scoped_dynamic_api_override override;
        override.clear(api_id::NtQueryInformationThread);
    }
    EXPECT_EXIT(
        {
            SendSanitizerReportToStderr();
            auto* volatile entry = &dynamic_api_table.entries[0];
            entry->name = "overwritten";
        },
        DiedOfAccessViolation, kAccessViolationText);
}

}  // namespace
}  // namespace core_tech::v1::detail
