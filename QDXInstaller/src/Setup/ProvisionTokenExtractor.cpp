/*
 * Reads two optional values, affid and culture, out of a file name. The constructor works on a
 * copy of the name and passes it through ExtractToken once per token, and each successful
 * extraction shortens that copy before the next search. A token that is refused is logged and
 * stays empty.
 */
#include "QDXInstaller/src/Setup/ProvisionTokenExtractor.h"

#include "Integration/core_log.h"
#include "platform/text/TextEncoding.h"

#include <exception>

namespace Installer {
namespace {

constexpr const wchar_t* kReservedWords[] = {L"affid", L"culture"};
constexpr const wchar_t* kTerminators = L"_. ";

// Compares against ASCII ranges, so letters of other alphabets are refused whatever the locale. An
// empty value passes, since there is no character to refuse.
bool IsAllowedValue(const std::wstring& value) {
    for (const wchar_t c : value) {
        const bool allowed = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
                             c == L'-';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace

// Exceptions end here: the failure is logged, and a token not yet read stays empty while one
// already read keeps its value.
ProvisionTokenExtractor::ProvisionTokenExtractor(const std::wstring& fileName) {
    try {
        std::wstring working = fileName;
        affid = ExtractToken(working, MakeStartTag(L"affid"));
        culture = ExtractToken(working, MakeStartTag(L"culture"));
    } catch (const std::exception& e) {
        CORE_LOG(4, L"Failed to parse file name \"%ls\" (Error: %hs)", fileName.c_str(), e.what());
    }
}

std::wstring ProvisionTokenExtractor::MakeStartTag(const std::wstring& name) { return L"_" + name + L"_"; }

std::wstring ProvisionTokenExtractor::ExtractToken(std::wstring& workingName, const std::wstring& startTag) {
    if (workingName.size() < startTag.size()) return {};
    const std::size_t tag = workingName.find(startTag);
    if (tag == std::wstring::npos) return {};
    const std::size_t start = tag + startTag.size();
    if (start == workingName.size()) {
        CORE_LOG(4, L"Ignore invalid token due to missing value: %ls{*}%ls", startTag.c_str(), L"");
        return {};
    }
    const std::size_t end = workingName.find_first_of(kTerminators, start);
    if (end == std::wstring::npos) {
        CORE_LOG(4, L"Ignore invalid token due to missing end tag: %ls{*}%ls", startTag.c_str(), L"");
        return {};
    }
    std::wstring value = workingName.substr(start, end - start);
    // Catches a tag whose value was left out: in "_affid_culture_de-DE.run" the text after
    // "_affid_" is "culture". The name stays whole, so the later search still finds culture de-DE.
    for (const wchar_t* reserved : kReservedWords) {
        if (value == reserved) {
            CORE_LOG(4, L"Ignore invalid token as its value is a predefined tag: %ls%ls", startTag.c_str(),
                     value.c_str());
            return {};
        }
    }
    if (!IsAllowedValue(value)) {
        CORE_LOG(4, L"Ignore token with characters other than letters, digits and '-': %ls", startTag.c_str());
        return {};
    }
    // Erases up to the terminator but not the terminator itself, because its '_' may open the next
    // tag. In "QDXSetup_affid_123_culture_de-DE.run" the tag is at 8 and the end at 18, so 10
    // characters go and "QDXSetup_culture_de-DE.run" remains.
    workingName.erase(tag, end - tag);
    return value;
}

}  // namespace Installer
