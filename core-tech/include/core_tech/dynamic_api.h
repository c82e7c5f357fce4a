#pragma once

#include "platform/com/HResult.h"
#include "platform/core/SystemInfo.h"
#include "platform/native/NativeFile.h"
#include "platform/native/NtStatus.h"
#include "platform/native/UnicodeString.h"

#include <cstddef>
#include <cstdint>

// The dynamic system API table: the system functions the library calls through pointers that may be null.
//
// On Windows the entries are native and newer Win32 functions looked up by name at start-up. Here each entry points
// at the `platform` function that stands in for it, with the signature below, or is null when the platform has no
// counterpart yet; callers test for null where the entry is optional. The table is built once by the library's
// start-up (library_startup.h) and its page is read-only from then on: nothing may write it afterwards (tests use
// core_tech/testing/dynamic_api_override.h).
namespace core_tech::v1::detail {

// Entries in table order.
enum class api_id : std::uint8_t {
    GetProcessMitigationPolicy,
    SetProcessMitigationPolicy,
    QueryUnbiasedInterruptTimePrecise,
    QueryInterruptTime,
    QueryInterruptTimePrecise,
    SetThreadDescription,
    NtQueryInformationFile,
    NtSetInformationFile,
    NtQuerySystemInformation,
    NtQueryObject,
    NtSuspendProcess,
    NtResumeProcess,
    NtQueryInformationProcess,
    NtQueryVolumeInformationFile,
    SetProcessDEPPolicy,
    NtWow64ReadVirtualMemory64,
    NtQueryVirtualMemory,
    NtQueryDirectoryFile,
    NtQueryDirectoryFileEx,
    NtCreateFile,
    NtClose,
    SetSearchPathMode,
    RtlGetNtVersionNumbers,
    NtQueryInformationByName,
    NtQueryFullAttributesFile,
    NtFsControlFile,
    ProcessIdToSessionId,
    InitializeProcThreadAttributeList,
    UpdateProcThreadAttribute,
    DeleteProcThreadAttributeList,
    NtCompareTokens,
    NtQueryEaFile,
    NtSetEaFile,
    VirtualProtect,
    NtQuerySecurityObject,
    RtlGetOwnerSecurityDescriptor,
    LdrRegisterDllNotification,
    LdrUnregisterDllNotification,
    LdrFindEntryForAddress,
    NtQueryWnfStateData,
    RtlSubscribeWnfStateChangeNotification,
    RtlUnsubscribeWnfNotificationWaitForCompletion,
    NtPowerInformation,
    NtSetInformationProcess,
    NtCreateDirectoryObjectEx,
    NtCreateSymbolicLinkObject,
    RtlUnicodeToUTF8N,
    NtQueryInformationThread,
    NtOpenFile,
    NtQuerySection,
    InstallELAMCertificateInfo,
    NtCreateKey,
    NtOpenKeyEx,
    NtQueryKey,
    NtQueryValueKey,
    NtSetValueKey,
    NtDeleteValueKey,
    NtDeleteKey,
    NtEnumerateKey,
    NtEnumerateValueKey,
    NtRenameKey,
    NtNotifyChangeMultipleKeys,
    OutputDebugStringA,
    OutputDebugStringW,
    RtlUpcaseUnicodeString,
    RtlDecompressBuffer,
    RtlDowncaseUnicodeString,
    RtlQueryAllFeatureConfigurations,
    RtlQueryFeatureConfiguration,
    CreateFileMappingNumaW,
    MapViewOfFileExNuma,
    ReadDirectoryChangesExW,
    NtTraceControl,
    volatile_read_1,
    volatile_read_2,
    volatile_read_4,
    volatile_read_8,
};
inline constexpr std::size_t api_entry_count = 77;
static_assert(static_cast<std::size_t>(api_id::volatile_read_8) + 1 == api_entry_count);

constexpr std::size_t api_index(api_id id) noexcept { return static_cast<std::size_t>(id); }

// A function pointer of any signature, as stored in an entry.
using api_proc = void (*)();

struct api_entry {
    api_proc function;  // null when the platform has no counterpart
    const char* name;   // the export name of the entry
};

// The table, alone in one page-aligned 4096-byte block so that the page can be made read-only.
struct alignas(4096) dynamic_api_table_t {
    api_entry entries[api_entry_count];
    platform::SystemInfo system_info;  // GetNativeSystemInfo
    std::size_t large_page_minimum;    // GetLargePageMinimum
    const void* module_handle;         // the executable's image base (its module handle)
};
static_assert(sizeof(dynamic_api_table_t) == 4096);

extern dynamic_api_table_t dynamic_api_table;

// Signatures of the entries that have a platform counterpart. All act on the calling thread where a thread is
// involved (the only thread the callers ever pass).
struct io_status_block {
    platform::NTSTATUS status;
    std::uintptr_t information;
};

using interrupt_time_fn = void (*)(std::uint64_t* time);
using set_thread_description_fn = platform::HRESULT (*)(const wchar_t* description);
using virtual_protect_fn = bool (*)(void* address, std::size_t size, std::uint32_t new_protect,
                                    std::uint32_t* old_protect);
using rtl_unicode_to_utf8n_fn = platform::NTSTATUS (*)(char* destination, std::uint32_t max_bytes,
                                                       std::uint32_t* actual_bytes, const wchar_t* source,
                                                       std::uint32_t source_bytes);
using nt_query_information_thread_fn = platform::NTSTATUS (*)(std::uint32_t information_class, void* information,
                                                              std::uint32_t length, std::uint32_t* return_length);
// Directory queries and change reads work on open directory descriptors; the file helpers fill these entries.
using nt_query_directory_file_fn = platform::NTSTATUS (*)(int file, void* event, void* apc_routine, void* apc_context,
                                                          io_status_block* io_status, void* buffer,
                                                          std::uint32_t length, std::uint32_t information_class,
                                                          bool return_single_entry,
                                                          const platform::UnicodeString* file_name, bool restart_scan);
using nt_query_directory_file_ex_fn = platform::NTSTATUS (*)(int file, void* event, void* apc_routine,
                                                             void* apc_context, io_status_block* io_status,
                                                             void* buffer, std::uint32_t length,
                                                             std::uint32_t information_class, std::uint32_t query_flags,
                                                             const platform::UnicodeString* file_name);
using read_directory_changes_w_fn = bool (*)(int directory, void* buffer, std::uint32_t length, bool watch_subtree,
                                             std::uint32_t notify_filter, std::uint32_t* bytes_returned,
                                             void* overlapped, void* completion_routine);
using read_directory_changes_ex_w_fn = bool (*)(int directory, void* buffer, std::uint32_t length, bool watch_subtree,
                                                std::uint32_t notify_filter, std::uint32_t* bytes_returned,
                                                void* overlapped, void* completion_routine,
                                                std::uint32_t information_class);
using volatile_read_1_fn = std::uint8_t (*)(const volatile void* address);
using volatile_read_2_fn = std::uint16_t (*)(const volatile void* address);
using volatile_read_4_fn = std::uint32_t (*)(const volatile void* address);
using volatile_read_8_fn = std::uint64_t (*)(const volatile void* address);

// The signature of an entry; entries without a platform counterpart yet have none.
template <api_id Id>
struct api_signature;
template <>
struct api_signature<api_id::QueryUnbiasedInterruptTimePrecise> {
    using type = interrupt_time_fn;
};
template <>
struct api_signature<api_id::QueryInterruptTime> {
    using type = interrupt_time_fn;
};
template <>
struct api_signature<api_id::QueryInterruptTimePrecise> {
    using type = interrupt_time_fn;
};
template <>
struct api_signature<api_id::SetThreadDescription> {
    using type = set_thread_description_fn;
};
template <>
struct api_signature<api_id::VirtualProtect> {
    using type = virtual_protect_fn;
};
template <>
struct api_signature<api_id::RtlUnicodeToUTF8N> {
    using type = rtl_unicode_to_utf8n_fn;
};
template <>
struct api_signature<api_id::NtQueryInformationThread> {
    using type = nt_query_information_thread_fn;
};
// File, object, system and memory queries: the platform's native file layer (platform/native/NativeFile.h,
// platform/native/KernelObject.h, platform/native/ProcessQuery.h).
using nt_query_information_file_fn = platform::NTSTATUS (*)(int file, platform::IoStatusBlock* io_status,
                                                            void* information, std::uint32_t length,
                                                            std::uint32_t information_class);
using nt_set_information_file_fn = platform::NTSTATUS (*)(int file, platform::IoStatusBlock* io_status,
                                                          const void* information, std::uint32_t length,
                                                          std::uint32_t information_class);
using nt_query_system_information_fn = platform::NTSTATUS (*)(std::uint32_t information_class, void* information,
                                                              std::uint32_t length, std::uint32_t* return_length);
using nt_query_information_process_fn = platform::NTSTATUS (*)(int process, std::uint32_t information_class,
                                                               void* information, std::uint32_t length,
                                                               std::uint32_t* return_length);
using nt_query_object_fn = platform::NTSTATUS (*)(int handle, std::uint32_t information_class, void* information,
                                                  std::uint32_t length, std::uint32_t* return_length);
using nt_query_virtual_memory_fn = platform::NTSTATUS (*)(int process, const void* address,
                                                          std::uint32_t information_class, void* information,
                                                          std::size_t length, std::size_t* return_length);
using nt_create_file_fn = platform::NTSTATUS (*)(int* file, std::uint32_t desired_access,
                                                 const platform::ObjectAttributes* attributes,
                                                 platform::IoStatusBlock* io_status,
                                                 const std::int64_t* allocation_size, std::uint32_t file_attributes,
                                                 std::uint32_t share_access, std::uint32_t create_disposition,
                                                 std::uint32_t create_options, void* ea_buffer,
                                                 std::uint32_t ea_length);
using nt_open_file_fn = platform::NTSTATUS (*)(int* file, std::uint32_t desired_access,
                                               const platform::ObjectAttributes* attributes,
                                               platform::IoStatusBlock* io_status, std::uint32_t share_access,
                                               std::uint32_t open_options);
using nt_close_fn = platform::NTSTATUS (*)(int handle);
using nt_query_information_by_name_fn = platform::NTSTATUS (*)(const platform::ObjectAttributes* attributes,
                                                               platform::IoStatusBlock* io_status, void* information,
                                                               std::uint32_t length, std::uint32_t information_class);
using nt_query_full_attributes_file_fn = platform::NTSTATUS (*)(const platform::ObjectAttributes* attributes,
                                                                platform::FileNetworkOpenInfo* information);
using nt_fs_control_file_fn = platform::NTSTATUS (*)(int file, void* event, void* apc_routine, void* apc_context,
                                                     platform::IoStatusBlock* io_status, std::uint32_t control_code,
                                                     const void* input, std::uint32_t input_length, void* output,
                                                     std::uint32_t output_length);
template <>
struct api_signature<api_id::NtQueryInformationFile> {
    using type = nt_query_information_file_fn;
};
template <>
struct api_signature<api_id::NtSetInformationFile> {
    using type = nt_set_information_file_fn;
};
template <>
struct api_signature<api_id::NtQuerySystemInformation> {
    using type = nt_query_system_information_fn;
};
template <>
struct api_signature<api_id::NtQueryInformationProcess> {
    using type = nt_query_information_process_fn;
};
template <>
struct api_signature<api_id::NtQueryObject> {
    using type = nt_query_object_fn;
};
template <>
struct api_signature<api_id::NtQueryVirtualMemory> {
    using type = nt_query_virtual_memory_fn;
};
template <>
struct api_signature<api_id::NtCreateFile> {
    using type = nt_create_file_fn;
};
template <>
struct api_signature<api_id::NtOpenFile> {
    using type = nt_open_file_fn;
};
template <>
struct api_signature<api_id::NtClose> {
    using type = nt_close_fn;
};
template <>
struct api_signature<api_id::NtQueryInformationByName> {
    using type = nt_query_information_by_name_fn;
};
template <>
struct api_signature<api_id::NtQueryFullAttributesFile> {
    using type = nt_query_full_attributes_file_fn;
};
template <>
struct api_signature<api_id::NtFsControlFile> {
    using type = nt_fs_control_file_fn;
};
template <>
struct api_signature<api_id::NtQueryDirectoryFile> {
    using type = nt_query_directory_file_fn;
};
template <>
struct api_signature<api_id::NtQueryDirectoryFileEx> {
    using type = nt_query_directory_file_ex_fn;
};
template <>
struct api_signature<api_id::ReadDirectoryChangesExW> {
    using type = read_directory_changes_ex_w_fn;
};
template <>
struct api_signature<api_id::volatile_read_1> {
    using type = volatile_read_1_fn;
};
template <>
struct api_signature<api_id::volatile_read_2> {
    using type = volatile_read_2_fn;
};
template <>
struct api_signature<api_id::volatile_read_4> {
    using type = volatile_read_4_fn;
};
template <>
struct api_signature<api_id::volatile_read_8> {
    using type = volatile_read_8_fn;
};

// The typed function of an entry, or null.
template <api_id Id>
typename api_signature<Id>::type api_function() noexcept {
    return reinterpret_cast<typename api_signature<Id>::type>(dynamic_api_table.entries[api_index(Id)].function);
}

// The export name and module of every entry, in table order (module "" for the library's own readers).
struct api_descriptor {
    const char* name;
    const char* module;
};
extern const api_descriptor api_descriptors[api_entry_count];

// Finds the function that stands in for an export of a module; null when there is none.
using api_resolver = api_proc (*)(const char* module, const char* name);

// Fills the entries: every entry {null, name}; the ntdll, kernel32 and KernelBase groups through the resolver (a
// missing name leaves its entry null); entry NtQueryDirectoryFileEx falls back to query_directory_file_ex_fallback
// when only NtQueryDirectoryFile exists; ReadDirectoryChangesExW falls back to read_directory_changes_ex_fallback;
// the four volatile readers are the library's own. Never fails. The system fields are left untouched.
void resolve_api_entries(dynamic_api_table_t& table, api_resolver resolver) noexcept;

// The resolver of the start-up: the platform's functions by export name.
api_proc platform_api_resolver(const char* module, const char* name) noexcept;

// Calls the NtQueryDirectoryFile entry with bit 1 of query_flags (SL_RETURN_SINGLE_ENTRY) as return-single-entry and
// bit 0 (SL_RESTART_SCAN) as restart-scan.
platform::NTSTATUS query_directory_file_ex_fallback(int file, void* event, void* apc_routine, void* apc_context,
                                                    io_status_block* io_status, void* buffer, std::uint32_t length,
                                                    std::uint32_t information_class, std::uint32_t query_flags,
                                                    const platform::UnicodeString* file_name) noexcept;

// Information class 1 (ReadDirectoryNotifyInformation) goes to ReadDirectoryChangesW; any other class fails with
// last NT status STATUS_INVALID_DEVICE_REQUEST and last error ERROR_INVALID_FUNCTION (1).
bool read_directory_changes_ex_fallback(int directory, void* buffer, std::uint32_t length, bool watch_subtree,
                                        std::uint32_t notify_filter, std::uint32_t* bytes_returned, void* overlapped,
                                        void* completion_routine, std::uint32_t information_class) noexcept;

inline constexpr std::uint32_t SL_RESTART_SCAN = 0x1;
inline constexpr std::uint32_t SL_RETURN_SINGLE_ENTRY = 0x2;
inline constexpr std::uint32_t ReadDirectoryNotifyInformation = 1;
inline constexpr std::uint32_t ReadDirectoryNotifyExtendedInformation = 2;

// The registry entries of the table, copied right after it is built; the native registry helpers call through this
// copy.
struct registry_api_t {
    api_entry NtClose{nullptr, ""};
    api_entry NtCreateKey{nullptr, ""};
    api_entry NtOpenKeyEx{nullptr, ""};
    api_entry NtQueryKey{nullptr, ""};
    api_entry NtQueryValueKey{nullptr, ""};
    api_entry NtSetValueKey{nullptr, ""};
    api_entry NtDeleteValueKey{nullptr, ""};
    api_entry NtDeleteKey{nullptr, ""};
    api_entry NtEnumerateKey{nullptr, ""};
    api_entry NtEnumerateValueKey{nullptr, ""};
    api_entry NtRenameKey{nullptr, ""};
    api_entry NtNotifyChangeMultipleKeys{nullptr, ""};
};
extern registry_api_t registry_api;

}  // namespace core_tech::v1::detail
