/*
 * Stores the message twice, as UTF-8 for what() and wide for Message(), beside the code.
 */
#include "InstallCore/src/AppxInstaller/HResultError.h"

#include "platform/text/TextEncoding.h"

namespace InstallCore {

HResultError::HResultError(std::int32_t code, std::wstring message)
    : std::runtime_error(platform::WideToUtf8(message)), code_(code), message_(std::move(message)) {}

}  // namespace InstallCore
