#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace InstallCore {

struct JSONDocument;

// The framework's JSON document: typed access to the members of an object root by key, a few array helpers,
// parsing from text or from a UTF-16LE file and compact serialisation. Never logs and never throws for bad JSON,
// missing keys or wrong types: those are false results or silent no-ops. Copies share one document; a document
// has no lock, so parsers sharing it count as one user.
class JSONParser {
public:
    JSONParser();
    JSONParser(const JSONParser&) = default;
    JSONParser& operator=(const JSONParser&) = default;
    virtual ~JSONParser();

    // A number too large for a double fails the parse like malformed text: no JSON text could hold it again.
    virtual bool Parse(const std::wstring& text);
    virtual bool Parse(const wchar_t* text);
    virtual bool ParseFile(std::FILE* file);
    virtual std::wstring ToString() const;
    virtual bool WriteToFile(std::FILE* file) const;

    virtual bool GetBool(const std::wstring& key, bool& value) const;
    virtual bool GetString(const std::wstring& key, std::wstring& value) const;
    virtual bool GetInt(const std::wstring& key, std::int32_t& value) const;
    virtual bool GetInt64(const std::wstring& key, std::int64_t& value) const;
    virtual bool GetUint(const std::wstring& key, std::uint32_t& value) const;
    virtual bool GetUint64(const std::wstring& key, std::uint64_t& value) const;
    virtual bool GetDouble(const std::wstring& key, double& value) const;

    virtual void SetBool(const std::wstring& key, bool value);
    virtual void SetString(const std::wstring& key, const std::wstring& value);
    virtual void SetInt(const std::wstring& key, std::int32_t value);
    virtual void SetInt64(const std::wstring& key, std::int64_t value);
    virtual void SetUint(const std::wstring& key, std::uint32_t value);
    virtual void SetUint64(const std::wstring& key, std::uint64_t value);
    virtual void SetDouble(const std::wstring& key, double value);

    // With an empty member name the elements themselves are read; otherwise that member of each element.
    virtual bool GetStringArray(const std::wstring& key, std::vector<std::wstring>& values,
                                const std::wstring& memberName) const;
    virtual bool GetIntArray(const std::wstring& key, std::vector<std::int32_t>& values,
                             const std::wstring& memberName) const;
    virtual void AppendToArray(const std::wstring& key, const std::wstring& value, const std::wstring& memberName);
    virtual void SetStringArray(const std::wstring& key, const std::vector<std::wstring>& values);
    virtual bool GetValueAsString(const std::wstring& key, std::wstring& value) const;
    virtual void SetValueFromJson(const std::wstring& key, const std::wstring& json);
    virtual bool GetObjectArray(const std::wstring& key, std::vector<std::wstring>& objects) const;
    virtual void AppendJsonToArray(const std::wstring& key, const std::wstring& json);
    virtual void Clear();
    virtual bool IsEmpty() const;
    virtual bool ToMap(std::unordered_map<std::wstring, std::wstring>& map) const;

private:
    std::shared_ptr<JSONDocument> document_;
};

// Compact JSON text of an object whose members are all strings, in the order given: the text SetString of each member
// on an empty parser and ToString would give (names and values up to their first NUL; names distinct), written
// straight out without building a document.
std::wstring StringObjectText(std::initializer_list<std::pair<std::wstring_view, std::wstring_view>> members);

}  // namespace InstallCore
