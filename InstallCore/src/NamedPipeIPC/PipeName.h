#pragma once

#include <string>

namespace InstallCore {

// The installer pipe's name: this prefix and a fresh id per listening instance.
inline constexpr wchar_t kPipeNamePrefix[] = L"\\\\.\\pipe\\vdn_installation_ipc_server_";
inline constexpr std::size_t kPipeIdLength = 128;

// 64 bytes from the kernel's cryptographic generator as 128 upper-case hexadecimal digits; empty when the kernel
// gives none. Pipe names are single-use: an unguessable id keeps anyone else from reaching the next instance.
std::wstring MakePipeId();

std::wstring PipeNameFromId(const std::wstring& pipeId);

// The id part of a full pipe name; empty when the name does not begin with the prefix.
std::wstring PipeIdFromName(const std::wstring& pipeName);

// The file name of the pipe's socket in the pipes folder.
std::string PipeSocketFileName(const std::wstring& pipeId);

}  // namespace InstallCore
