#include "core-tech-mini/Registry/CObfuscatedRegKeyImpl.h"

#include "core-tech-mini/Scrambling/ValueScrambler.h"

#include "platform/text/TextEncoding.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace CoreTech_mini {
namespace {

using namespace platform;
using Bytes = std::vector<std::uint8_t>;

// The UTF-16LE strings of data, each up to its NUL; a multi-string stops at its first empty string.
std::vector<std::wstring> SplitUtf16(const std::uint8_t* data, DWORD bytes, bool multi) {
    std::vector<std::wstring> parts;
    std::u16string current;
    for (DWORD k = 0; k + 1 < bytes; k += 2) {
        const char16_t unit = static_cast<char16_t>(data[k] | (data[k + 1] << 8));
        if (unit != 0) {
            current.push_back(unit);
            continue;
        }
        if (!multi) break;
        if (current.empty()) return parts;
        parts.push_back(Utf16ToWide(current));
        current.clear();
    }
    if (!multi || !current.empty()) parts.push_back(Utf16ToWide(current));
    return parts;
}

// The UTF-8 strings of a payload, each ended by its NUL or the payload's end.
std::vector<std::string> SplitUtf8(const Bytes& payload, bool multi) {
    std::vector<std::string> parts;
    std::string current;
    for (std::uint8_t byte : payload) {
        if (byte != 0) {
            current.push_back(static_cast<char>(byte));
            continue;
        }
        if (!multi) break;
        if (current.empty()) return parts;
        parts.push_back(current);
        current.clear();
    }
    if (!multi || !current.empty()) parts.push_back(current);
    return parts;
}

void AppendUtf16Le(Bytes& out, const std::string& utf8) {
    const Bytes bytes = WideToUtf16LeBytes(Utf8ToWide(utf8));
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.push_back(0);
    out.push_back(0);
}

}  // namespace

LSTATUS CObfuscatedRegKeyImpl::SetValue(const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
    if (data == nullptr || bytes == 0) return ERROR_INVALID_PARAMETER;
    try {
        const auto* in = static_cast<const std::uint8_t*>(data);
        Bytes payload;
        if (type == REG_SZ || type == REG_MULTI_SZ) {
            for (const std::wstring& part : SplitUtf16(in, bytes, type == REG_MULTI_SZ)) {
                const std::string text = WideToUtf8(part);
                payload.insert(payload.end(), text.begin(), text.end());
                payload.push_back(0);
            }
            if (type == REG_MULTI_SZ) payload.push_back(0);
        } else {
            payload.assign(in, in + bytes);
        }
        Bytes record(payload.size() + kRegistryRecordHeaderSize);
        const LSTATUS status = ScrambleRegistryValue(payload.data(), static_cast<DWORD>(payload.size()), type,
                                                     record.data(), static_cast<DWORD>(record.size()));
        if (status != ERROR_SUCCESS) return status;
        return RegSetValueEx(Handle(), name, 0, REG_BINARY, record.data(), static_cast<DWORD>(record.size()));
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
}

LSTATUS CObfuscatedRegKeyImpl::QueryValue(const wchar_t* name, DWORD* type, void* data, DWORD* bytes) {
    if (type == nullptr && bytes == nullptr) return ERROR_INVALID_PARAMETER;
    try {
        Bytes record(256);
        DWORD storedType = 0;
        DWORD size = static_cast<DWORD>(record.size());
        LSTATUS status = RegQueryValueEx(Handle(), name, nullptr, &storedType, record.data(), &size);
        if (status == ERROR_MORE_DATA) {
            record.assign(size, 0);
            status = RegQueryValueEx(Handle(), name, nullptr, &storedType, record.data(), &size);
        }
        if (status != ERROR_SUCCESS) return status;
        if (storedType != REG_BINARY) {
            if (type != nullptr) *type = 0;
            return ERROR_INVALID_DATA;
        }
        record.resize(size);
        // The check zeroes the digest field, so the payload is read from an untouched copy.
        Bytes pristine = record;
        DWORD recordedType = 0;
        DWORD length = 0;
        status = UnscrambleRegistryValue(record.data(), size, &recordedType, nullptr, &length);
        if (type != nullptr) *type = status == ERROR_SUCCESS ? recordedType : REG_BINARY;
        if (status != ERROR_SUCCESS) return status;
        if (bytes == nullptr) return ERROR_SUCCESS;

        if (length == 0) return kErrorDecryptionFailed;
        Bytes payload(length, 0);
        DWORD payloadSize = length;
        status = UnscrambleRegistryValue(pristine.data(), size, nullptr, payload.data(), &payloadSize);
        if (status != ERROR_SUCCESS) return status;

        auto* out = static_cast<std::uint8_t*>(data);
        if (recordedType == REG_SZ || recordedType == REG_MULTI_SZ) {
            const bool multi = recordedType == REG_MULTI_SZ;
            Bytes wide;
            for (const std::string& part : SplitUtf8(payload, multi)) AppendUtf16Le(wide, part);
            if (multi) {
                wide.push_back(0);
                wide.push_back(0);
            }
            const DWORD needed = static_cast<DWORD>(wide.size());
            const DWORD capacity = *bytes;
            *bytes = needed;
            if (out == nullptr) return ERROR_SUCCESS;
            if (capacity < needed) {
                if (multi) std::memset(out, 0, capacity);
                return ERROR_MORE_DATA;
            }
            std::memset(out, 0, capacity);
            std::memcpy(out, wide.data(), needed);
            return ERROR_SUCCESS;
        }
        const DWORD capacity = *bytes;
        *bytes = length;
        if (out == nullptr) return ERROR_SUCCESS;
        if (capacity < length) return ERROR_MORE_DATA;
        std::memcpy(out, payload.data(), length);
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
}

}  // namespace CoreTech_mini
