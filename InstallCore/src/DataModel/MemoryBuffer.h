#pragma once

#include <cstddef>
#include <streambuf>

namespace InstallCore::Internal {

// A read-only stream buffer whose get area is exactly the caller's bytes: nothing is copied, so the bytes must
// outlive the buffer. Reading past the end gives end-of-file; writing and seeking fail (the defaults).
class MemoryBuffer : public std::streambuf {
public:
    MemoryBuffer(const char* data, std::size_t size) noexcept;
};

}  // namespace InstallCore::Internal
