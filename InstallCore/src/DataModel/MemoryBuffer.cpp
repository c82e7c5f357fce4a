#include "InstallCore/src/DataModel/MemoryBuffer.h"

namespace InstallCore::Internal {

MemoryBuffer::MemoryBuffer(const char* data, std::size_t size) noexcept {
    if (data == nullptr) size = 0;
    // The get area is never written through: putting back a different character fails (the default
    // pbackfail), and there is no put area.
    char* begin = const_cast<char*>(data);
    setg(begin, begin, begin + size);
}

}  // namespace InstallCore::Internal
