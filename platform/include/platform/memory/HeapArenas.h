#pragma once

// The C library's heap gives each thread that allocates while another holds the heap an arena of its own: a fresh
// mapping whose pages are all first touched by that thread, and whose freed memory no other thread reuses. A program
// whose threads mostly wait (log writers, pipes, script and worker threads) pays those page faults at every start
// for no speed, so it keeps all threads on one arena; each thread's small-block cache still spares it the lock.
namespace platform {

// Call first in main, before threads exist. False when the C library refused the setting.
bool UseOneHeapArena() noexcept;

}  // namespace platform
