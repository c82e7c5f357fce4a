// Provisioning tokens from arbitrary file names: a value that comes out holds only letters, digits and '-', and
// nothing crashes.
#include "QDXInstaller/src/Setup/ProvisionTokenExtractor.h"
#include "platform/text/TextEncoding.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace setup_token_fuzz {
namespace {

void CheckValue(const std::wstring& value) {
    for (const wchar_t c : value) {
        const bool allowed = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
                             c == L'-';
        if (!allowed) std::abort();
    }
    if (value == L"affid" || value == L"culture") std::abort();
}

}  // namespace
}  // namespace setup_token_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::wstring name = platform::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data), size));
    const Installer::ProvisionTokenExtractor tokens(name);
    setup_token_fuzz::CheckValue(tokens.affid);
    setup_token_fuzz::CheckValue(tokens.culture);
    return 0;
}
