// Any bytes as an INI file for the reader that unscrambles values, then as the file the single-value writer
// rewrites. The reader only takes a path, so each input is written into the input folder of the process's private
// machine root first (the scrambling keys come from that machine's registry store).
// Beyond "no crash": every entry the reader keeps is found again by its section and key (unless a dot in the
// section name makes the dotted name ambiguous), and a strict reader hands out only unscrambled values.
#include "core-tech-mini/Ini/CObfuscatedIniReader.h"
#include "platform/testing/FuzzMachineRoot.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <unordered_map>

namespace {

using CoreTech_mini::CObfuscatedIniReader;
using platform::testing::FuzzMachineRoot;

void CheckLookups(CObfuscatedIniReader& reader) {
    for (const auto& [section, keys] : reader.sections) {
        std::unordered_map<std::wstring, std::wstring> listed;
        if (!reader.GetSection(section, listed) || listed.size() != keys.size()) std::abort();
        if (section.find(L'.') != std::wstring::npos) continue;
        for (const auto& [key, entry] : keys) {
            std::wstring text;
            if (!reader.GetStringByName(section + L"." + key, text) || text != entry.text) std::abort();
            std::int32_t number = 0;
            (void)reader.GetInt(section, key, number);
        }
    }
}

void CheckStrict(const std::wstring& path) {
    CObfuscatedIniReader reader(true);
    if (!reader.Load(path)) std::abort();
    for (const auto& [section, keys] : reader.sections) {
        if (section.find(L'.') != std::wstring::npos) continue;
        for (const auto& [key, entry] : keys) {
            std::wstring text;
            if (reader.GetStringByName(section + L"." + key, text) != entry.scrambled) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 16)) return 0;
    const std::wstring path =
        FuzzMachineRoot::Write("input.ini", std::span<const std::uint8_t>(data, size)).wstring();

    CObfuscatedIniReader reader;
    if (!reader.Load(path)) std::abort();
    CheckLookups(reader);
    CheckStrict(path);

    // The writer reads the same lines to find where the value goes.
    if (!reader.WriteString(L"fuzz", L"written", L"value") || !reader.WriteInt(L"fuzz", L"number", 7)) std::abort();
    CObfuscatedIniReader reread;
    if (!reread.Load(path)) std::abort();
    CheckLookups(reread);

    FuzzMachineRoot::ClearInputs();
    return 0;
}
