#include "core_tech/dynamic_api.h"
#include "core_tech/registry_api.h"

#include "platform/core/InterruptTime.h"
#include "platform/core/Thread.h"
#include "platform/core/UnicodeToUtf8.h"
#include "platform/core/VirtualMemory.h"
#include "platform/native/KernelObject.h"
#include "platform/native/NativeFile.h"
#include "platform/native/ProcessQuery.h"
#include "platform/native/ProcessTelemetry.h"
#include "platform/trace/TraceControl.h"

#include <cstring>

namespace core_tech::v1::detail {
namespace {

template <api_id Id>
api_proc typed(typename api_signature<Id>::type function) noexcept {
    return reinterpret_cast<api_proc>(function);
}

bool is(const char* module, const char* name, const char* wanted_module, const char* wanted_name) noexcept {
    return std::strcmp(module, wanted_module) == 0 && std::strcmp(name, wanted_name) == 0;
}

// The native file, object and system queries of the platform.
api_proc native_file_entry(const char* name) noexcept {
    if (std::strcmp(name, "NtQueryInformationFile") == 0) {
        return typed<api_id::NtQueryInformationFile>(&platform::NtQueryInformationFile);
    }
    if (std::strcmp(name, "NtSetInformationFile") == 0) {
        return typed<api_id::NtSetInformationFile>(&platform::NtSetInformationFile);
    }
    if (std::strcmp(name, "NtQuerySystemInformation") == 0) {
        return typed<api_id::NtQuerySystemInformation>(&platform::NtQuerySystemInformation);
    }
    if (std::strcmp(name, "NtQueryInformationProcess") == 0) {
        return typed<api_id::NtQueryInformationProcess>(&platform::NtQueryInformationProcess);
    }
    if (std::strcmp(name, "NtQueryObject") == 0) return typed<api_id::NtQueryObject>(&platform::NtQueryObject);
    if (std::strcmp(name, "NtQueryVirtualMemory") == 0) {
        return typed<api_id::NtQueryVirtualMemory>(&platform::NtQueryVirtualMemory);
    }
    if (std::strcmp(name, "NtCreateFile") == 0) return typed<api_id::NtCreateFile>(&platform::NtCreateFile);
    if (std::strcmp(name, "NtOpenFile") == 0) return typed<api_id::NtOpenFile>(&platform::NtOpenFile);
    if (std::strcmp(name, "NtQueryInformationByName") == 0) {
        return typed<api_id::NtQueryInformationByName>(&platform::NtQueryInformationByName);
    }
    if (std::strcmp(name, "NtQueryFullAttributesFile") == 0) {
        return typed<api_id::NtQueryFullAttributesFile>(&platform::NtQueryFullAttributesFile);
    }
    if (std::strcmp(name, "NtFsControlFile") == 0) return typed<api_id::NtFsControlFile>(&platform::NtFsControlFile);
    return nullptr;
}

}  // namespace

// The exports this platform provides; entries that are not listed stay null until their platform part exists.
// Written as code rather than as a table of pointers: the start-up runs before dynamic initialisers, and a table of
// converted function pointers would be one.
api_proc platform_api_resolver(const char* module, const char* name) noexcept {
    if (is(module, name, "KernelBase.dll", "QueryUnbiasedInterruptTimePrecise")) {
        return typed<api_id::QueryUnbiasedInterruptTimePrecise>(&platform::QueryUnbiasedInterruptTimePrecise);
    }
    if (is(module, name, "KernelBase.dll", "QueryInterruptTime")) {
        return typed<api_id::QueryInterruptTime>(&platform::QueryInterruptTime);
    }
    if (is(module, name, "KernelBase.dll", "QueryInterruptTimePrecise")) {
        return typed<api_id::QueryInterruptTimePrecise>(&platform::QueryInterruptTimePrecise);
    }
    if (is(module, name, "kernel32.dll", "SetThreadDescription")) {
        return typed<api_id::SetThreadDescription>(&platform::SetCurrentThreadDescription);
    }
    if (is(module, name, "KernelBase.dll", "VirtualProtect")) {
        return typed<api_id::VirtualProtect>(&platform::VirtualProtect);
    }
    if (is(module, name, "ntdll.dll", "RtlUnicodeToUTF8N")) {
        return typed<api_id::RtlUnicodeToUTF8N>(&platform::RtlUnicodeToUTF8N);
    }
    if (is(module, name, "ntdll.dll", "NtQueryInformationThread")) {
        return typed<api_id::NtQueryInformationThread>(&platform::QueryCurrentThreadInformation);
    }
    if (is(module, name, "ntdll.dll", "NtTraceControl")) {
        return reinterpret_cast<api_proc>(&platform::trace::NtTraceControl);
    }
    if (std::strcmp(module, "ntdll.dll") == 0) {
        if (api_proc file_entry = native_file_entry(name)) return file_entry;
        if (api_proc registry_entry = native_registry_entry(name)) return registry_entry;
    }
    return nullptr;
}

}  // namespace core_tech::v1::detail
