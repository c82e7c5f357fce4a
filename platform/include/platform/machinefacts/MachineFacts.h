#pragma once

#include "platform/registry/Registry.h"

#include <cstdint>

// The facts Windows answers about itself and Linux cannot (version, product type, processor architecture). They
// are one machine setting: HKLM "SOFTWARE\Corvane\QDX\MachineFacts" (64-bit view), DWORD values "MajorVersion",
// "MinorVersion", "BuildNumber", "ProductType" and "ProcessorArchitecture". A value that is missing, not a DWORD or
// out of range takes its default: a Windows 11 x64 workstation.
namespace platform {

// Product types with the numbers of VER_NT_*.
enum class ProductType : std::uint32_t { Workstation = 1, DomainController = 2, Server = 3 };

// Processor architectures with the numbers of PROCESSOR_ARCHITECTURE_*.
enum class ProcessorArchitecture : std::uint32_t { X86 = 0, Arm = 5, X64 = 9, Arm64 = 12 };

// Image machine types with the numbers of IMAGE_FILE_MACHINE_*.
inline constexpr std::uint16_t IMAGE_FILE_MACHINE_I386 = 0x014C;
inline constexpr std::uint16_t IMAGE_FILE_MACHINE_ARM = 0x01C0;
inline constexpr std::uint16_t IMAGE_FILE_MACHINE_AMD64 = 0x8664;
inline constexpr std::uint16_t IMAGE_FILE_MACHINE_ARM64 = 0xAA64;

struct MachineFacts {
    std::uint32_t majorVersion = 10;
    std::uint32_t minorVersion = 0;
    std::uint32_t buildNumber = 26100;
    ProductType productType = ProductType::Workstation;
    ProcessorArchitecture architecture = ProcessorArchitecture::X64;

    bool operator==(const MachineFacts&) const = default;
};

inline constexpr const wchar_t* kMachineFactsKey = L"SOFTWARE\\Corvane\\QDX\\MachineFacts";

// The facts of this machine: the setting, each value falling back to its default.
MachineFacts GetMachineFacts() noexcept;

// Stores all five values (tests and machine set-up); a registry status.
LSTATUS SetMachineFacts(const MachineFacts& facts) noexcept;

// The native machine type of an architecture (what IsWow64Process2 reports).
std::uint16_t NativeMachineOf(ProcessorArchitecture architecture) noexcept;

}  // namespace platform
