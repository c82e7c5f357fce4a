/*
 * Passes the script engine's file checks straight on to FileValidator and returns its verdict
 * unchanged. The only thing added is a log line with the path when a check fails; Prefetch and
 * Prepare give nothing back.
 */
#include "InstallCore/src/InstallEngine/ExtFileValidator.h"

#include "InstallCore/src/Utility/Security/FileValidator.h"
#include "Integration/core_log.h"

namespace InstallCore {

bool ExtFileValidator::Validate(const std::wstring& path) {
    if (FileValidator::Validate(path)) return true;
    CORE_LOG(4, L"Failed to validate file: %ls", path.c_str());
    return false;
}

bool ExtFileValidator::Validate(int descriptor, const std::wstring& path) {
    if (FileValidator::Validate(descriptor, path)) return true;
    CORE_LOG(4, L"Failed to validate file: %ls", path.c_str());
    return false;
}

void ExtFileValidator::Prefetch(const std::wstring& path) {
    FileValidator::Prefetch(path);
}

void ExtFileValidator::Prepare() {
    FileValidator::Prepare();
}

}  // namespace InstallCore
