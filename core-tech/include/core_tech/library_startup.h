#pragma once

#include "core_tech/dynamic_api.h"
#include "core_tech/lazy_import.h"

#include <system_error>

// The process-wide state the library prepares once at start-up, before any other static object of the program is
// constructed, and never changes afterwards (read without locks).
//
// The start-up runs as a constructor function of priority 101, the first priority open to programs: every C++
// static initialiser of default priority (that is, every ordinary static object of the program and of the other
// static libraries) runs after it, and the shared libraries the program loads, the C++ run-time included, were
// initialised before it. It lives in the object that defines this state, so any program that reads the state also
// links the start-up.
namespace core_tech::v1::detail {

// True when the platform can end a process at once (always here); read by fail_fast.
extern bool fast_fail_available;

// The standard generic and system categories, cached.
extern const std::error_category* generic_category_pointer;
extern const std::error_category* system_category_pointer;

// The message-wait import ("user32.dll", MsgWaitForMultipleObjectsEx).
extern lazy_import message_wait_import;

// False: every program of the system is a native 64-bit program, there is no WOW64 layer.
extern bool is_wow64;

// Runs the start-up steps in order: fast-fail flag, category pointers, the API table, the table's page made
// read-only, the lazy import, the registry copy, the process information, the known-folder table. Runs once;
// later calls do nothing.
void library_startup() noexcept;

// Fills is_wow64.
void init_process_info() noexcept;

// Where the start-up fills the known-folder table; the path helpers provide it. Until they do it does nothing.
void init_known_folder_table() noexcept;

// True once the table's page has been made read-only.
bool dynamic_api_table_is_read_only() noexcept;

}  // namespace core_tech::v1::detail
