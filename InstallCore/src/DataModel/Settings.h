#pragma once

#include <string>
#include <unordered_map>

namespace InstallCore {

// A plain store of typed settings: wide strings, doubles, 32-bit integers and bools, each type in its own map
// under narrow, lower-case keys. A typed read never converts a value held under another type.
//
// Key rule of every operation that takes a key or a prefix: a key holding a space (0x20) is refused (false,
// nothing changes); otherwise it is lower-cased with the classic locale. An empty key is valid.
//
// No lock: the owner serialises access. The virtual functions are declared in their fixed slot order.
class Settings {
public:
    using StringMap = std::unordered_map<std::string, std::wstring>;
    using DoubleMap = std::unordered_map<std::string, double>;
    using IntMap = std::unordered_map<std::string, int>;
    using BoolMap = std::unordered_map<std::string, bool>;

    Settings() = default;
    Settings(const Settings&) = default;
    Settings& operator=(const Settings&) = default;
    Settings(Settings&&) noexcept = default;
    Settings& operator=(Settings&&) noexcept = default;

    virtual ~Settings();

    // Copy every value of the type whose key contains the prefix into `out` (see SelectByPrefix). The
    // std::string&& variants lower-case the caller's prefix in place.
    virtual bool GetDoublesByPrefix(const std::string& prefix, DoubleMap& out) const;
    virtual bool GetDoublesByPrefix(std::string&& prefix, DoubleMap& out) const;
    virtual bool GetBoolsByPrefix(const std::string& prefix, BoolMap& out) const;
    virtual bool GetBoolsByPrefix(std::string&& prefix, BoolMap& out) const;
    virtual bool GetIntsByPrefix(const std::string& prefix, IntMap& out) const;
    virtual bool GetIntsByPrefix(std::string&& prefix, IntMap& out) const;
    virtual bool GetStringsByPrefix(const std::string& prefix, StringMap& out) const;
    virtual bool GetStringsByPrefix(std::string&& prefix, StringMap& out) const;

    // True and the value when the key holds a value of the type; otherwise false and `value` untouched.
    virtual bool GetDouble(const std::string& key, double& value) const;
    virtual bool GetString(const std::string& key, std::wstring& value) const;
    virtual bool GetBool(const std::string& key, bool& value) const;
    virtual bool GetInt(const std::string& key, int& value) const;
    virtual bool GetDouble(std::string&& key, double& value) const;
    virtual bool GetString(std::string&& key, std::wstring& value) const;
    virtual bool GetBool(std::string&& key, bool& value) const;
    virtual bool GetInt(std::string&& key, int& value) const;

    // Insert or replace the value in the map of its type; false only for a refused key.
    virtual bool SetDouble(const std::string& key, double value);
    virtual bool SetString(const std::string& key, const wchar_t* value);
    virtual bool SetString(const std::string& key, std::wstring&& value);
    virtual bool SetString(const std::string& key, const std::wstring& value);
    virtual bool SetBool(const std::string& key, bool value);
    virtual bool SetInt(const std::string& key, int value);
    virtual bool SetDouble(std::string&& key, double value);
    virtual bool SetString(std::string&& key, const wchar_t* value);
    virtual bool SetString(std::string&& key, std::wstring&& value);
    virtual bool SetString(std::string&& key, const std::wstring& value);
    virtual bool SetBool(std::string&& key, bool value);
    virtual bool SetInt(std::string&& key, int value);

    // Values in all four maps (a key held under two types counts twice).
    virtual int Count() const;
    virtual void Clear();

    // Reads for a key that already follows the key rule (lower-case, no space): no copy, no lower-casing.
    // The setting manager uses them to ask every layer with one normalised key.
    bool FindDouble(const std::string& normalisedKey, double& value) const;
    bool FindString(const std::string& normalisedKey, std::wstring& value) const;
    bool FindBool(const std::string& normalisedKey, bool& value) const;
    bool FindInt(const std::string& normalisedKey, int& value) const;

    // Applies the key rule in place: false for a key with a space, else lower-cases it.
    static bool NormaliseKey(std::string& key) noexcept;

private:
    StringMap strings_;
    DoubleMap doubles_;
    IntMap ints_;
    BoolMap bools_;
};

}  // namespace InstallCore
