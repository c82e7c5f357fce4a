#pragma once

#include <dlfcn.h>

namespace platform {

// Sanitizer builds keep every library they load mapped until the process ends: once a library is unloaded the leak
// checker no longer sees what its data still pointed to (a library's statics then read as leaks) and cannot name its
// frames. Normal builds unload as asked.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kSanitizerKeepLoaded = RTLD_NODELETE;
#else
inline constexpr int kSanitizerKeepLoaded = 0;
#endif

}  // namespace platform
