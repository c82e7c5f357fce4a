#pragma once

#include "XmlUpdater/WebCache/MetadataKey.h"

#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <variant>

namespace SKVS_DAD {

// A record value: empty, text or an unsigned 64-bit number.
using RecordValue = std::variant<std::monostate, std::wstring, std::uint64_t>;

// Orders keys by their UTF-16 code units.
struct Utf16KeyLess {
    bool operator()(const std::wstring& left, const std::wstring& right) const;
};

// The key-value records of one cached download, with a changed flag, and their enciphered file form: the
// plaintext "188611241 " followed by the records in key order, each key and text length-prefixed in UTF-16LE
// bytes, enciphered with AES-128-CBC. Errors throw std::runtime_error.
class RecordSet {
public:
    static constexpr std::uint64_t kVersion = 188611241;
    static constexpr std::size_t kMaxBufferSize = 2097152;

    // A key with white space is refused; a key holding another kind than text is a type mismatch.
    void SetText(const std::wstring& key, const std::wstring& text);
    // Empty when the key is absent.
    std::wstring GetText(const std::wstring& key) const;
    // Any kind, for records read from a file.
    void Put(const std::wstring& key, RecordValue value);

    bool Changed() const noexcept { return changed_; }
    // Drops every record (the set counts as changed when it held any).
    void Clear();
    const std::map<std::wstring, RecordValue, Utf16KeyLess>& Records() const noexcept { return records_; }

    // Adds the records of an enciphered file; an empty input adds nothing. Damage after the version number ends
    // the reading quietly, keeping the records read until there.
    void Load(const XMLUpdater::v3::MetadataKey& material, std::istream& input);
    // Writes the whole set enciphered and clears the changed flag.
    void Save(const XMLUpdater::v3::MetadataKey& material, std::ostream& output);

    // The plaintext of the set and its reading, apart from the cipher.
    std::string Serialize() const;
    void Deserialize(const std::string& plaintext);

private:
    std::map<std::wstring, RecordValue, Utf16KeyLess> records_;
    bool changed_ = false;
};

}  // namespace SKVS_DAD
