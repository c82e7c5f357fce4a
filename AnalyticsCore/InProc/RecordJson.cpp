/*
 * Turns a record into JSON by streaming its members straight into a writer, with no document built
 * in between, and finds a record's id among several spellings of the key. Both functions only read
 * the record.
 */
#include "AnalyticsCore/InProc/RecordJson.h"

#include "AnalyticsCore/InProc/JsonWriterTypes.h"
#include "Integration/core_log.h"

namespace Orlix::Analytics {

bool RecordToJson(const Record& record, std::wstring& json) {
    WideStringBuffer buffer;
    WideWriter writer(buffer);
    bool ok = writer.StartObject();
    for (const auto& [name, value] : record) {
        ok = ok && writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size())) &&
             writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    }
    ok = ok && writer.EndObject();
    if (!ok) return false;
    // GetSize() counts bytes while assign() wants characters: with a 4-byte wchar_t, 8 bytes are 2
    // characters. The return above leaves json untouched on failure.
    json.assign(buffer.GetString(), buffer.GetSize() / sizeof(wchar_t));
    return true;
}

std::wstring GetRecordUniqueId(const Record& record) {
    for (const wchar_t* key :
         {L"hit.uniqueid", L"uniqueid", L"uniqueidentifier", L"Hit.UniqueID", L"UniqueId", L"UniqueIdentifier"}) {
        const auto found = record.find(key);
        if (found != record.end()) return found->second;
    }
    CORE_LOG(2, L"Unable to retrieve the unique id");
    return {};
}

}  // namespace Orlix::Analytics
