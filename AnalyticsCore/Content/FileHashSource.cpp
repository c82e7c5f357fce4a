#include "AnalyticsCore/Content/FileHashSource.h"

#include "platform/filesystem/FileSystem.h"

#include <algorithm>
#include <system_error>

namespace Orlix::Analytics {

bool FileHashSource::Measure() {
    if (measured_) return true;
    int error = 0;
    if (!platform::GetFileSize(fd_, size_, error)) return false;
    measured_ = true;
    return true;
}

core_tech::v1::outcome<std::uint32_t> FileHashSource::size() {
    if (!Measure()) return std::make_error_code(std::errc::io_error);
    return static_cast<std::uint32_t>(size_);
}

core_tech::v1::outcome<std::uint32_t> FileHashSource::read(void* buffer, std::uint32_t count) {
    if (!Measure()) return std::make_error_code(std::errc::io_error);
    const std::uint64_t taken = std::min<std::uint64_t>(count, size_ - offset_);
    if (taken == 0) return std::uint32_t{0};
    int error = 0;
    if (!platform::ReadFileAt(fd_, offset_, static_cast<char*>(buffer), static_cast<std::size_t>(taken), error)) {
        return std::make_error_code(std::errc::io_error);
    }
    offset_ += taken;
    return static_cast<std::uint32_t>(taken);
}

}  // namespace Orlix::Analytics
