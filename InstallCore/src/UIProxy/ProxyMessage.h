#pragma once

#include "InstallCore/src/NamedPipeIPC/MoveVector.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace InstallCore {

// One message of the installer pipe: a kind byte, followed for the kinds that carry text by the text in UTF-8 with
// a terminating NUL. There is no length field: the message's length is the pipe message's.
struct ProxyMessage {
    // Kinds the installer sends to the UI host (presenter commands).
    static constexpr std::uint8_t kMinimize = 1;
    static constexpr std::uint8_t kExit = 2;
    static constexpr std::uint8_t kInvokeScriptAsync = 3;
    static constexpr std::uint8_t kEnableClose = 4;
    // Kinds the UI host sends to the installer (flow commands).
    static constexpr std::uint8_t kFlowStart = 1;
    static constexpr std::uint8_t kScriptNotify = 2;
    // Never sent; a received message that names no known command decodes to it.
    static constexpr std::uint8_t kNone = 0;

    enum class Direction { ToHost, ToInstaller };

    std::uint8_t kind = kNone;
    MoveVector<unsigned char> bytes;

    // Whether `kind` carries text when sent in `direction`: 3 and 4 to the host, 2 to the installer.
    static bool CarriesText(std::uint8_t kind, Direction direction) noexcept;
    // The message of `kind`; the text is appended only for a kind that carries one (up to its first NUL, which
    // a C string would end at), and ignored otherwise.
    static ProxyMessage Build(std::uint8_t kind, std::wstring_view text, Direction direction);
    // The page-function call the installer sends to the host: the message Build gives for the text of
    // ScriptCommandPayload(function, arguments, count), written without building the JSON document.
    static ProxyMessage BuildScriptCall(const wchar_t* function, const wchar_t* const* arguments, unsigned count);
    // The text of a received message: everything after the kind byte as UTF-8, trailing NULs removed. A message of
    // one byte or less has none ("Invalid payload" is logged).
    static std::wstring DecodeText(const MoveVector<unsigned char>& bytes);
    // The bytes after the kind byte, as they came; empty for a message of one byte or less.
    static std::string_view TextBytes(const MoveVector<unsigned char>& bytes) noexcept;
    // Appends text in UTF-8, byte for byte as platform::WideToUtf8 writes it.
    static void AppendUtf8(std::wstring_view text, MoveVector<unsigned char>& bytes);
};

}  // namespace InstallCore
