#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/process/Process.h"

// The running executable's own path, folder and file name, and copies of its rights.

// Sets path to the full path of the running executable; true when the path is not empty.
bool get_process_module_name(std::wstring& path);

// The canonical folder of the running executable followed by a separator ('/'), computed once per process; empty
// when it could not be determined (and then empty for the rest of the process).
std::wstring get_process_directory();

// Sets name to the file name (last path component, extension included) of the running executable. On any
// failure the name is left as it was.
void get_process_file_name(std::wstring& name);

// A copy of the process's rights at a chosen integrity level: the credentials a child started with it runs as.
// Levels below high (12288) are the desktop user's rights; high and system keep root's.
struct ProcessToken {
    platform::ProcessCredentials credentials;
    std::uint32_t integrityLevel = 0;  // the RID of the mandatory label SID S-1-16-<level>
};
using ProcessTokenHandle = std::unique_ptr<ProcessToken>;

// Null on failure (logged). An empty SID text keeps the process's own level; otherwise a mandatory label SID such
// as "S-1-16-8192" (medium).
ProcessTokenHandle duplicate_process_token(const std::wstring& integritySid);
