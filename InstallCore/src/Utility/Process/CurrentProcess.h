#pragma once

#include <string>

// The running executable's own path and file name.

// Sets path to the full path of the running executable; true when the path is not empty.
bool get_process_module_name(std::wstring& path);

// Sets name to the file name (last path component, extension included) of the running executable. On any
// failure the name is left as it was.
void get_process_file_name(std::wstring& name);
