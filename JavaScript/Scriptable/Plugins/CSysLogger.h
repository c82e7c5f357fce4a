#pragma once

#include "JavaScript/Scriptable/Plugins/CSimpleIPv4UDPPacketSender.h"

#include <cstddef>
#include <string>

namespace Corvane::Script {

// Turns a message type and a text into one syslog datagram ("<PRI>" of facility local0, then the UTF-8 text).
class CSysLogger {
public:
    virtual ~CSysLogger();
    // True when the type was known and the datagram handed to the sender. An unknown type sends an error message
    // about it instead.
    bool Log(const std::wstring& type, const std::wstring& text);
    bool SendWithPrefix(const std::wstring& text, const char* prefix, std::size_t length);

private:
    CSimpleIPv4UDPPacketSender sender_;
};

}  // namespace Corvane::Script
