/*
 * Keeps named values that scripts and native code can store, look up and export as one JSON
 * object. The Script methods unpack the arguments and call Get, Set and ToJsonString, which do the
 * work. The items are guarded by one mutex, and values are copied on the way in and out, so
 * callers never hold a reference into the store.
 */
#include "JavaScript/Scriptable/Plugins/ContextItemStorePlugin.h"

#include "Integration/core_log.h"
#include "JavaScript/JavaScriptHost/ArgumentSignature.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace Corvane::Script {

namespace {

using WideEncoding = rapidjson::UTF32<wchar_t>;
using WideDocument = rapidjson::GenericDocument<WideEncoding>;
using WideValue = rapidjson::GenericValue<WideEncoding>;

// Limits the store to types that have a direct JSON form; objects are among those refused.
bool IsPlain(ScriptVariableType type) {
    return type == ScriptVariableType_Empty || type == ScriptVariableType_String || type == ScriptVariableType_Bool ||
           type == ScriptVariableType_Int;
}

// Reads the string member without testing the type, so call it only for string values.
std::wstring TextOf(const ScriptVariable& value) {
    if (value.value.bstrVal == nullptr) return {};
    return std::wstring(value.value.bstrVal, platform::SysStringLen(value.value.bstrVal));
}

}  // namespace

const std::array<Binding<ContextItemStorePlugin>, 3> ContextItemStorePlugin::kBindings = {{
    {L"Get", &ContextItemStorePlugin::ScriptGet},
    {L"Set", &ContextItemStorePlugin::ScriptSet},
    {L"ToJsonString", &ContextItemStorePlugin::ScriptToJsonString},
}};

ContextItemStorePlugin::ContextItemStorePlugin(IScriptEnvironmentFactory& factory)
    : PluginObject(std::make_shared<SharedContext>(factory), std::span<const Binding<ContextItemStorePlugin>>(kBindings)) {}

std::shared_ptr<ScriptVariable> ContextItemStorePlugin::Get(const wchar_t* name) {
    if (name == nullptr || *name == L'\0') {
        CORE_LOG(2, L"Item name is required for lookup from context store");
        return nullptr;
    }
    std::scoped_lock lock(mutex_);
    const auto it = items_.find(name);
    if (it == items_.end()) {
        CORE_LOG(2, L"Unable to find item in context store. Name: %ls", name);
        return nullptr;
    }
    // A copy is returned, so the caller can use it after the lock is released and a later Set does
    // not change it.
    return std::make_shared<ScriptVariable>(it->second);
}

void ContextItemStorePlugin::Set(const wchar_t* name, const ScriptVariable& value) {
    if (name == nullptr || *name == L'\0') {
        CORE_LOG(2, L"Item name is required for saving in context store");
        return;
    }
    if (!IsPlain(value.type)) {
        CORE_LOG(2, L"Item type %d is disallowed in context store", static_cast<int>(value.type));
        return;
    }
    // Copied before the lock is taken, which keeps the time under the mutex short. Storing under
    // an existing name replaces the old value.
    ScriptVariable copy(value);
    std::scoped_lock lock(mutex_);
    items_[name] = std::move(copy);
}

std::shared_ptr<ScriptVariable> ContextItemStorePlugin::ToJsonString() {
    WideDocument document;
    document.SetObject();
    auto& allocator = document.GetAllocator();
    {
        // The lock covers only the building of the document. Names and texts are copied into its
        // allocator, so the writing below no longer needs the items.
        std::scoped_lock lock(mutex_);
        for (const auto& [name, item] : items_) {
            WideValue key(name.data(), static_cast<rapidjson::SizeType>(name.size()), allocator);
            WideValue value;
            switch (item.type) {
                case ScriptVariableType_String: {
                    const std::wstring text = TextOf(item);
                    value.SetString(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
                    break;
                }
                case ScriptVariableType_Bool: value.SetBool(item.value.boolVal); break;
                case ScriptVariableType_Int: value.SetInt(item.value.intVal); break;
                // Set lets in only plain types, so what arrives here is the empty value, written
                // as null.
                default: value.SetNull(); break;
            }
            // AddMember moves key and value into the document and leaves both null, which is why
            // they are created anew for each item.
            document.AddMember(key, value, allocator);
        }
    }
    rapidjson::GenericStringBuffer<WideEncoding> buffer;
    rapidjson::Writer<rapidjson::GenericStringBuffer<WideEncoding>, WideEncoding, WideEncoding> writer(buffer);
    if (!document.Accept(writer)) return nullptr;
    auto result = std::make_shared<ScriptVariable>();
    // GetSize counts bytes, so it is divided to get characters: {"a":1} fills 28 bytes with a
    // 4-byte wchar_t, and 28 / 4 = 7.
    SetStringResult(*result, std::wstring(buffer.GetString(), buffer.GetSize() / sizeof(wchar_t)));
    return result;
}

void ContextItemStorePlugin::ScriptGet(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    const wchar_t* name = GetStringArgumentPointer(argc, argv);
    result.Clear();
    // A missing item or an empty name leaves the result empty, so a script cannot tell either from
    // a stored empty value.
    if (auto found = Get(name)) result = std::move(*found);
}

void ContextItemStorePlugin::ScriptSet(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    ScriptVariable value;
    const wchar_t* name = GetNameValueArguments(argc, argv, value);
    result.Clear();
    // Set refuses a bad name or type with a log entry only, and the result is empty either way, so
    // the script is not told.
    Set(name, value);
}

void ContextItemStorePlugin::ScriptToJsonString(ScriptVariable& result, std::uint32_t, ScriptVariable*) {
    result.Clear();
    // If the JSON text cannot be written, the result stays empty.
    if (auto json = ToJsonString()) result = std::move(*json);
}

}  // namespace Corvane::Script
