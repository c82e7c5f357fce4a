// Feeds arbitrary bytes, read as UTF-8, to the analytics context's two JSON inputs: the first byte chooses the
// scripts' "Initialize" list or an "Analytics.UseProperty" message. Beyond "no crash", the gathered context must stay
// one JSON object with string members only, and an accepted list always brings the processor item.
#include "AnalyticsCore/Context/CrvRoostContext.h"
#include "platform/text/TextEncoding.h"

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::wstring text = platform::Utf8ToWide(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    Corvane::Script::CrvRoostContext context(nullptr, Corvane::Script::ContextTimings{});
    context.Set(L"item", L"before");
    if ((data[0] & 1) == 0) {
        context.Initialize(text);
    } else {
        context.OnUseProperty(L"Analytics.UseProperty", text);
    }
    const std::string gathered = platform::WideToUtf8(context.gather_contextual_data());
    rapidjson::Document document;
    document.Parse(gathered.c_str(), gathered.size());
    if (document.HasParseError() || !document.IsObject() || !document.HasMember("item")) std::abort();
    for (const auto& member : document.GetObject()) {
        if (!member.value.IsString()) std::abort();
    }
    if (document.MemberCount() > 1 && !document.HasMember("device_cpu_architecture")) std::abort();
    return 0;
}
