// Values built through the JsRT API on JavaScriptCore (texts with NULs and lone surrogates, integers, NaN, -0 and
// other numbers parsed by the engine's own parseFloat, booleans, null, nested objects and arrays, native functions)
// cross to a ScriptVariable and back into the engine. No script text runs. Texts (up to their first NUL), integers
// and booleans must survive; a plain object must come back as the same object.
#include "JavaScript/JavaScriptHost/JsRTAPI.h"
#include "JavaScript/JavaScriptHost/JsRTEnvironmentFactory.h"
#include "JavaScript/JavaScriptHost/JsRTScriptHost.h"
#include "JavaScript/JavaScriptHost/JsRTValueConversion.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace jsrt_value_conversion_fuzz {
namespace {

using namespace Corvane::Script;

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t Byte() { return at < size ? data[at++] : 0; }
    bool Done() const { return at >= size; }
};

constexpr int kMaxDepth = 4;

void Check(bool condition) {
    if (!condition) std::abort();
}

JsValueRef Global(const wchar_t* name) {
    JsValueRef global = nullptr;
    JsPropertyIdRef id = nullptr;
    JsValueRef value = nullptr;
    Check(JsGetGlobalObject(&global) == JsNoError);
    Check(JsGetPropertyIdFromName(name, &id) == JsNoError);
    Check(JsGetProperty(global, id, &value) == JsNoError);
    return value;
}

// Calls a built-in function with `this` undefined-like (the global) and the arguments.
JsValueRef CallBuiltIn(const wchar_t* name, JsValueRef argument) {
    JsValueRef global = nullptr;
    Check(JsGetGlobalObject(&global) == JsNoError);
    JsValueRef arguments[2] = {global, argument};
    JsValueRef result = nullptr;
    Check(JsCallFunction(Global(name), arguments, argument != nullptr ? 2 : 1, &result) == JsNoError);
    return result;
}

JsValueRef Nothing(JsValueRef, bool, JsValueRef*, unsigned short, void*) { return nullptr; }

JsValueRef Text(const std::wstring& text) {
    JsValueRef value = nullptr;
    Check(JsPointerToString(text.data(), text.size(), &value) == JsNoError);
    return value;
}

JsValueRef Build(Input& in, int depth) {
    JsValueRef value = nullptr;
    switch (in.Byte() % 10) {
    case 0: {
        std::wstring text;
        const std::size_t length = in.Byte() % 32;
        for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<wchar_t>(in.Byte() % 4 == 0 ? 0 : in.Byte()));
        return Text(text);
    }
    case 1: {
        // UTF-16 units, lone surrogates included.
        std::wstring text;
        const std::size_t units = in.Byte() % 16;
        for (std::size_t i = 0; i < units; ++i) text.push_back(static_cast<wchar_t>(in.Byte() << 8 | in.Byte()));
        return Text(text);
    }
    case 2: return Global(L"NaN");
    case 3: return CallBuiltIn(L"parseFloat", Text(L"-0"));
    case 4: {
        std::uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits = bits << 8 | in.Byte();
        Check(JsIntToNumber(static_cast<int>(bits), &value) == JsNoError);
        return value;
    }
    case 5: {
        // Any number the engine parses from digits, exponent and sign.
        std::wstring text;
        const std::size_t length = in.Byte() % 24;
        for (std::size_t i = 0; i < length; ++i) text.push_back(L"0123456789.e-+"[in.Byte() % 14]);
        return CallBuiltIn(L"parseFloat", Text(text));
    }
    case 6: Check(JsBoolToBoolean(in.Byte() & 1, &value) == JsNoError); return value;
    case 7: Check(JsGetNullValue(&value) == JsNoError); return value;
    case 8: {
        const bool array = in.Byte() & 1;
        value = CallBuiltIn(array ? L"Array" : L"Object", nullptr);
        const int properties = depth < kMaxDepth ? in.Byte() % 4 : 0;
        for (int i = 0; i < properties && !in.Done(); ++i) {
            const wchar_t key[2] = {array ? static_cast<wchar_t>(L'0' + i) : static_cast<wchar_t>(L'a' + in.Byte() % 26),
                                    L'\0'};
            JsPropertyIdRef id = nullptr;
            Check(JsGetPropertyIdFromName(key, &id) == JsNoError);
            Check(JsSetProperty(value, id, Build(in, depth + 1), true) == JsNoError);
        }
        return value;
    }
    default: Check(JsCreateFunction(&Nothing, nullptr, &value) == JsNoError); return value;
    }
}

}  // namespace
}  // namespace jsrt_value_conversion_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace jsrt_value_conversion_fuzz;
    // The engine library loads before the factory exists, so the factory goes first at exit.
    if (GetChakraModule() == nullptr) return 0;  // no JavaScriptCore on this machine
    static JsRTEnvironmentFactory factory;
    auto* host = static_cast<JsRTScriptHost*>(factory.GetScriptHost());
    if (host == nullptr) return 0;
    const auto context = JsRTScriptHost::AcquireContext(host->Context());
    Input in{data, size};
    JsValueRef first = Build(in, 0);
    ScriptVariable value = JsValueToScriptVariable(first, host);
    JsValueRef second = ScriptVariableToJsValue(value, host, false);
    JsValueType firstType = JsUndefined;
    Check(JsGetValueType(first, &firstType) == JsNoError);
    switch (firstType) {
    case JsString: {
        const wchar_t* a = nullptr;
        std::size_t aLength = 0;
        Check(JsStringToPointer(first, &a, &aLength) == JsNoError);
        const std::wstring cut(a, wcsnlen(a, aLength));
        const wchar_t* b = nullptr;
        std::size_t bLength = 0;
        Check(JsStringToPointer(second, &b, &bLength) == JsNoError);
        Check(std::wstring(b, bLength) == cut);
        break;
    }
    case JsNumber: {
        int a = 0;
        int b = 0;
        Check(JsNumberToInt(first, &a) == JsNoError && JsNumberToInt(second, &b) == JsNoError && a == b);
        break;
    }
    case JsBoolean: {
        bool a = false;
        bool b = true;
        Check(JsBooleanToBool(first, &a) == JsNoError && JsBooleanToBool(second, &b) == JsNoError && a == b);
        break;
    }
    case JsObject: Check(second == first); break;
    default: Check(second == nullptr && value.type == ScriptVariableType_Empty); break;
    }
    value.Clear();
    if (size > 0 && data[0] == 0xFF) host->CollectGarbage(false);
    return 0;
}
