#pragma once

#include "InstallCore/src/DataModel/MemoryBuffer.h"

#include <cstddef>
#include <istream>

namespace InstallCore {

// A narrow input stream over bytes in memory (archive files, file contents). A null pointer or a size of 0 gives
// an empty stream. The bytes must outlive the stream.
class MemoryStream : private Internal::MemoryBuffer, public std::istream {
public:
    MemoryStream(const char* data, std::size_t size);
};

}  // namespace InstallCore
