// Feeds arbitrary bytes to the setting-file parser. Beyond "no crash", every run checks the transaction rule:
// a failed parse leaves the caller's store exactly as it was.
#include "InstallCore/src/DataModel/MemoryStream.h"
#include "InstallCore/src/DataModel/SettingParser.h"
#include "InstallCore/src/DataModel/Settings.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

InstallCore::SettingParser& Parser() {
    static InstallCore::SettingParser parser;
    static const bool initialised = parser.Initialize();
    (void)initialised;
    return parser;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InstallCore::Settings store;
    store.SetString("fuzz.sentinel", L"kept");
    store.SetInt("fuzz.number", 42);

    InstallCore::MemoryStream stream(reinterpret_cast<const char*>(data), size);
    if (!Parser().ParseStream(stream, store)) {
        std::wstring text;
        int number = 0;
        if (store.Count() != 2 || !store.GetString("fuzz.sentinel", text) || text != L"kept" ||
            !store.GetInt("fuzz.number", number) || number != 42) {
            std::abort();
        }
    }
    return 0;
}
