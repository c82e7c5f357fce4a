#pragma once

#include <string>
#include <string_view>

namespace platform::mutex {

enum class MutexNamespace { Session, Machine };

struct MutexLocation {
    MutexNamespace space = MutexNamespace::Session;
    std::string fileName;  // one file-name component: no '/', never "." or ".."
};

// Where a mutex name lives: the namespace from its "Global\" or "Local\" prefix (none = session) and the lock-file
// name of the rest. Distinct names give distinct files (up to SHA-256 collisions for very long names).
MutexLocation LocateMutex(std::wstring_view name);

}  // namespace platform::mutex
