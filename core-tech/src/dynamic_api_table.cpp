/*
 * Fills a table of function pointers, one per api_id, so that callers can use system functions
 * that may be absent. A descriptor pairs an export name with its module, and resolve_api_entries
 * asks the resolver for these names module by module. It then installs local substitutes for two
 * directory functions and the local volatile readers. The substitutes have to come after the
 * lookup, because they depend on what it found.
 */
#include "core_tech/dynamic_api.h"

#include "platform/core/ErrnoCodes.h"
#include "platform/core/LastError.h"
#include "platform/native/NtStatus.h"

#include <cstring>
#include <initializer_list>

namespace core_tech::v1::detail {
namespace {

constexpr char ntdll[] = "ntdll.dll";
constexpr char kernel32[] = "kernel32.dll";
constexpr char kernelbase[] = "KernelBase.dll";
// Marks the entries whose functions are defined here; the lookup loop does not list this tag among
// its modules.
constexpr char library[] = "";

// The volatile access makes the compiler perform the load even if the result is unused. The
// address must be readable, and for the wider variants below it must also be aligned to their
// size.
std::uint8_t read_volatile_1(const volatile void* address) {
    return *static_cast<const volatile std::uint8_t*>(address);
}
std::uint16_t read_volatile_2(const volatile void* address) {
    return *static_cast<const volatile std::uint16_t*>(address);
}
std::uint32_t read_volatile_4(const volatile void* address) {
    return *static_cast<const volatile std::uint32_t*>(address);
}
std::uint64_t read_volatile_8(const volatile void* address) {
    return *static_cast<const volatile std::uint64_t*>(address);
}

// ReadDirectoryChangesW arrives with the directory monitor; until then its class-1 path reports that it is not
// implemented.
bool read_directory_changes_unavailable(int, void*, std::uint32_t, bool, std::uint32_t, std::uint32_t*, void*,
                                        void*) noexcept {
    // Both values are set because make_error_from_last_error looks at the Win32 error first and at
    // the status only when that is 0.
    platform::SetLastNtStatus(platform::STATUS_NOT_IMPLEMENTED);
    platform::SetLastError(platform::NtStatusToWin32Error(platform::STATUS_NOT_IMPLEMENTED));
    return false;
}

// Erases the function's type so that different signatures fit in one table. A pointer may only be
// called through its original type, so the type api_function yields for an id must match the
// function stored under it.
template <typename Fn>
api_proc as_proc(Fn function) noexcept {
    return reinterpret_cast<api_proc>(function);
}

}  // namespace

// The position of a row is its link to api_id: the same index selects the descriptor and the table
// entry. A new function therefore needs its row at the same position as its enumerator. Surplus
// rows do not compile, but a row left out in the middle does, and it shifts the later names to the
// wrong ids.
const api_descriptor api_descriptors[api_entry_count] = {
    {"GetProcessMitigationPolicy", kernel32},
    {"SetProcessMitigationPolicy", kernel32},
    {"QueryUnbiasedInterruptTimePrecise", kernelbase},
    {"QueryInterruptTime", kernelbase},
    {"QueryInterruptTimePrecise", kernelbase},
    {"SetThreadDescription", kernel32},
    {"NtQueryInformationFile", ntdll},
    {"NtSetInformationFile", ntdll},
    {"NtQuerySystemInformation", ntdll},
    {"NtQueryObject", ntdll},
    {"NtSuspendProcess", ntdll},
    {"NtResumeProcess", ntdll},
    {"NtQueryInformationProcess", ntdll},
    {"NtQueryVolumeInformationFile", ntdll},
    {"SetProcessDEPPolicy", kernel32},
    {"NtWow64ReadVirtualMemory64", ntdll},
    {"NtQueryVirtualMemory", ntdll},
    {"NtQueryDirectoryFile", ntdll},
    {"NtQueryDirectoryFileEx", ntdll},
    {"NtCreateFile", ntdll},
    {"NtClose", ntdll},
    {"SetSearchPathMode", kernel32},
    {"RtlGetNtVersionNumbers", ntdll},
    {"NtQueryInformationByName", ntdll},
    {"NtQueryFullAttributesFile", ntdll},
    {"NtFsControlFile", ntdll},
    {"ProcessIdToSessionId", kernel32},
    {"InitializeProcThreadAttributeList", kernel32},
    {"UpdateProcThreadAttribute", kernel32},
    {"DeleteProcThreadAttributeList", kernel32},
    {"NtCompareTokens", ntdll},
    {"NtQueryEaFile", ntdll},
    {"NtSetEaFile", ntdll},
    {"VirtualProtect", kernelbase},
    {"NtQuerySecurityObject", ntdll},
    {"RtlGetOwnerSecurityDescriptor", ntdll},
    {"LdrRegisterDllNotification", ntdll},
    {"LdrUnregisterDllNotification", ntdll},
    {"LdrFindEntryForAddress", ntdll},
    {"NtQueryWnfStateData", ntdll},
    {"RtlSubscribeWnfStateChangeNotification", ntdll},
    {"RtlUnsubscribeWnfNotificationWaitForCompletion", ntdll},
    {"NtPowerInformation", ntdll},
    {"NtSetInformationProcess", ntdll},
    {"NtCreateDirectoryObjectEx", ntdll},
    {"NtCreateSymbolicLinkObject", ntdll},
    {"RtlUnicodeToUTF8N", ntdll},
    {"NtQueryInformationThread", ntdll},
    {"NtOpenFile", ntdll},
    {"NtQuerySection", ntdll},
    {"InstallELAMCertificateInfo", kernel32},
    {"NtCreateKey", ntdll},
    {"NtOpenKeyEx", ntdll},
    {"NtQueryKey", ntdll},
    {"NtQueryValueKey", ntdll},
    {"NtSetValueKey", ntdll},
    {"NtDeleteValueKey", ntdll},
    {"NtDeleteKey", ntdll},
    {"NtEnumerateKey", ntdll},
    {"NtEnumerateValueKey", ntdll},
    {"NtRenameKey", ntdll},
    {"NtNotifyChangeMultipleKeys", ntdll},
    {"OutputDebugStringA", kernelbase},
    {"OutputDebugStringW", kernelbase},
    {"RtlUpcaseUnicodeString", ntdll},
    {"RtlDecompressBuffer", ntdll},
    {"RtlDowncaseUnicodeString", ntdll},
    {"RtlQueryAllFeatureConfigurations", ntdll},
    {"RtlQueryFeatureConfiguration", ntdll},
    {"CreateFileMappingNumaW", kernelbase},
    {"MapViewOfFileExNuma", kernelbase},
    {"ReadDirectoryChangesExW", kernelbase},
    {"NtTraceControl", ntdll},
    {"volatile_read_1", library},
    {"volatile_read_2", library},
    {"volatile_read_4", library},
    {"volatile_read_8", library},
};

// With a null resolver the looked-up entries stay null. NtQueryDirectoryFileEx then stays null
// too, while ReadDirectoryChangesExW still gets its substitute and the volatile readers are set.
// Being noexcept, the function ends the process if the resolver throws.
void resolve_api_entries(dynamic_api_table_t& table, api_resolver resolver) noexcept {
    // Names are filled in for the whole table first, so an entry without a function can still be
    // identified.
    for (std::size_t i = 0; i < api_entry_count; ++i) table.entries[i] = {nullptr, api_descriptors[i].name};
    // Group by group, as the modules are looked up: ntdll, then kernel32, then KernelBase. A name the platform does
    // not provide leaves its entry null; that is not an error.
    for (const char* module : {ntdll, kernel32, kernelbase}) {
        for (std::size_t i = 0; i < api_entry_count; ++i) {
            // Compares the text of the module names, not their addresses.
            if (std::strcmp(api_descriptors[i].module, module) != 0) continue;
            table.entries[i].function = resolver != nullptr ? resolver(module, api_descriptors[i].name) : nullptr;
        }
    }
    api_entry& directory_file = table.entries[api_index(api_id::NtQueryDirectoryFile)];
    api_entry& directory_file_ex = table.entries[api_index(api_id::NtQueryDirectoryFileEx)];
    // The substitute forwards to NtQueryDirectoryFile, so it is installed only when that function
    // was found. Otherwise the null entry tells callers that neither form exists.
    if (directory_file.function != nullptr && directory_file_ex.function == nullptr) {
        directory_file_ex.function = as_proc(&query_directory_file_ex_fallback);
    }
    api_entry& changes_ex = table.entries[api_index(api_id::ReadDirectoryChangesExW)];
    // Needs no other entry, since the substitute only reports an error. Callers therefore find a
    // callable function here even when the platform has none.
    if (changes_ex.function == nullptr) changes_ex.function = as_proc(&read_directory_changes_ex_fallback);
    table.entries[api_index(api_id::volatile_read_1)].function = as_proc(&read_volatile_1);
    table.entries[api_index(api_id::volatile_read_2)].function = as_proc(&read_volatile_2);
    table.entries[api_index(api_id::volatile_read_4)].function = as_proc(&read_volatile_4);
    table.entries[api_index(api_id::volatile_read_8)].function = as_proc(&read_volatile_8);
}

// Expresses the newer call through the older one, which takes two booleans in place of the flags.
// With both SL_RETURN_SINGLE_ENTRY and SL_RESTART_SCAN set, both booleans are true; other flag
// bits are dropped, as the older call has no parameter for them.
platform::NTSTATUS query_directory_file_ex_fallback(int file, void* event, void* apc_routine, void* apc_context,
                                                    io_status_block* io_status, void* buffer, std::uint32_t length,
                                                    std::uint32_t information_class, std::uint32_t query_flags,
                                                    const platform::UnicodeString* file_name) noexcept {
    const auto query = api_function<api_id::NtQueryDirectoryFile>();
    // The pointer is fetched on each call, so its absence is answered with a status instead of a
    // call through null.
    if (query == nullptr) return platform::STATUS_NOT_IMPLEMENTED;
    return query(file, event, apc_routine, apc_context, io_status, buffer, length, information_class,
                 (query_flags & SL_RETURN_SINGLE_ENTRY) != 0, file_name, (query_flags & SL_RESTART_SCAN) != 0);
}

// Fails for every information class and leaves the buffer and bytes_returned untouched. The class
// decides the error: the basic one gives "not implemented", the others give "invalid function",
// which says that the richer record formats are not available.
bool read_directory_changes_ex_fallback(int directory, void* buffer, std::uint32_t length, bool watch_subtree,
                                        std::uint32_t notify_filter, std::uint32_t* bytes_returned, void* overlapped,
                                        void* completion_routine, std::uint32_t information_class) noexcept {
    if (information_class == ReadDirectoryNotifyInformation) {
        return read_directory_changes_unavailable(directory, buffer, length, watch_subtree, notify_filter,
                                                  bytes_returned, overlapped, completion_routine);
    }
    platform::SetLastNtStatus(platform::STATUS_INVALID_DEVICE_REQUEST);
    platform::SetLastError(1);  // ERROR_INVALID_FUNCTION
    return false;
}

}  // namespace core_tech::v1::detail
