#include "InstallCore/src/DataModel/MemoryStream.h"

namespace InstallCore {

// MemoryBuffer is the first base, so it exists before the stream is given its address.
MemoryStream::MemoryStream(const char* data, std::size_t size)
    : Internal::MemoryBuffer(data, size), std::istream(static_cast<std::streambuf*>(this)) {}

}  // namespace InstallCore
