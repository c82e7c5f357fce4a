#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace InstallCore {

// A failure the platform reported as an HRESULT and that the app-package code raises instead of returning
// (operations that cannot start, cancelled operations); the installer's handlers log its message.
class HResultError : public std::runtime_error {
public:
    HResultError(std::int32_t code, std::wstring message);

    std::int32_t Code() const noexcept { return code_; }
    const std::wstring& Message() const noexcept { return message_; }

private:
    std::int32_t code_;
    std::wstring message_;
};

}  // namespace InstallCore
