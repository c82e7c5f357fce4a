#include <string>

#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "core_tech/time_identity.h"
#include "platform/core/LastError.h"
#include "platform/native/NativeFile.h"

namespace core_tech::v1 {

outcome<platform::UniqueFd> create_file(const create_file_options& options, const wchar_t* path,
                                        std::size_t length) noexcept {
    try {
        // The character behind a counted path is never read: the open always gets a terminated copy.
        const std::wstring terminated = path != nullptr ? std::wstring(path, length) : std::wstring();
        platform::SetLastError(0);
        const int handle = platform::CreateFileW(terminated.c_str(), options.desired_access, options.share_mode,
                                                 nullptr, options.creation_disposition,
                                                 options.flags_and_attributes, -1);
        if (handle < 0) return make_error_from_last_error();
        return platform::UniqueFd(handle);
    } catch (...) {
        return make_error_from_current_exception();
    }
}

}  // namespace core_tech::v1
