#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace platform {

// While alive, the leak checker ignores what this thread allocates. Only for a toolkit constructor that runs no code
// of ours and leaves a reference cycle of its own behind (the web view's: four blocks, 192 bytes per view), whose
// frames carry no symbols a suppression could name. A test checks that every web view we make is finalized, so a
// view we leaked would still be found.
class LeakCheckPause {
public:
#if defined(__SANITIZE_ADDRESS__)
    LeakCheckPause() { __lsan_disable(); }
    ~LeakCheckPause() { __lsan_enable(); }
#else
    LeakCheckPause() {}  // not trivial, so that a scope's pause is no unused variable
#endif
    LeakCheckPause(const LeakCheckPause&) = delete;
    LeakCheckPause& operator=(const LeakCheckPause&) = delete;
};

}  // namespace platform
