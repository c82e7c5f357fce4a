#pragma once

#include <string>

namespace Orlix::Analytics {

// The texts the in-process plug-in pushes onto the script's event queue. Every name and id is written as an
// escaped JSON string; the payload texts, which are JSON already, are embedded as they are.

// {"UniqueIdentifier": id, "payload": recordJson}
std::wstring BuildRecordPayload(const std::wstring& uniqueId, const std::wstring& recordJson);

// {"type": pluginName, "version": pluginVersion, "payload": {"name": name, "payload": payloadJson}}
std::wstring BuildQueueMessage(const std::wstring& pluginName, const std::wstring& pluginVersion,
                               const std::wstring& name, const std::wstring& payloadJson);

}  // namespace Orlix::Analytics
