/*
 * Builds the two nested JSON envelopes of a queue message with a wide-character writer. The text
 * from BuildRecordPayload can serve as the payload of BuildQueueMessage.
 */
#include "AnalyticsCore/InProc/InProcMessage.h"

#include "AnalyticsCore/InProc/JsonWriterTypes.h"

namespace Orlix::Analytics {
namespace {

rapidjson::SizeType SizeOf(const std::wstring& text) { return static_cast<rapidjson::SizeType>(text.size()); }

}  // namespace

std::wstring BuildRecordPayload(const std::wstring& uniqueId, const std::wstring& recordJson) {
    WideStringBuffer buffer;
    WideWriter writer(buffer);
    writer.StartObject();
    writer.Key(L"UniqueIdentifier");
    writer.String(uniqueId.data(), SizeOf(uniqueId));
    writer.Key(L"payload");
    // RawValue copies the text without checking it, so the caller must pass one complete JSON
    // object; an empty string would leave the key without a value.
    writer.RawValue(recordJson.data(), recordJson.size(), rapidjson::kObjectType);
    writer.EndObject();
    // GetSize counts bytes, while the string constructor wants characters: with a 4-byte wchar_t,
    // 28 bytes become 7 characters.
    return std::wstring(buffer.GetString(), buffer.GetSize() / sizeof(wchar_t));
}

std::wstring BuildQueueMessage(const std::wstring& pluginName, const std::wstring& pluginVersion,
                               const std::wstring& name, const std::wstring& payloadJson) {
    WideStringBuffer buffer;
    WideWriter writer(buffer);
    writer.StartObject();
    writer.Key(L"type");
    writer.String(pluginName.data(), SizeOf(pluginName));
    writer.Key(L"version");
    writer.String(pluginVersion.data(), SizeOf(pluginVersion));
    writer.Key(L"payload");
    writer.StartObject();
    writer.Key(L"name");
    writer.String(name.data(), SizeOf(name));
    writer.Key(L"payload");
    writer.RawValue(payloadJson.data(), payloadJson.size(), rapidjson::kObjectType);
    // Closes the inner payload object; the second call closes the message.
    writer.EndObject();
    writer.EndObject();
    return std::wstring(buffer.GetString(), buffer.GetSize() / sizeof(wchar_t));
}

}  // namespace Orlix::Analytics
