#pragma once

#include <string>

namespace InstallCore {

// Text values under one key of the machine's settings. Keep the slot order.
class ISettings {
public:
    virtual ~ISettings() = default;
    // Creates or opens the key and keeps it open until Close or the next successful Open.
    virtual bool Open(const std::wstring& subKey) = 0;
    virtual void Close() = 0;
    // The value's text; empty when it is missing or not a text.
    virtual std::wstring GetValue(const std::wstring& name) = 0;
    virtual bool SetValue(const std::wstring& name, const std::wstring& value) = 0;
};

}  // namespace InstallCore
