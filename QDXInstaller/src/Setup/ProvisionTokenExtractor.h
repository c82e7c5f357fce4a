#pragma once

#include <string>

namespace Installer {

// Provisioning tokens written into the setup program's own file name as "_<name>_<value>", the value ending at the
// next '_', '.' or blank: "QDXSetup_affid_123_culture_de-DE" carries affid 123 and culture de-DE. A value is
// handed to `install` as an argument of its own, and still only letters, digits and '-' are taken: a file name is
// anyone's text.
class ProvisionTokenExtractor {
public:
    explicit ProvisionTokenExtractor(const std::wstring& fileName);
    virtual ~ProvisionTokenExtractor() = default;

    static std::wstring MakeStartTag(const std::wstring& name);
    // The value after the first `startTag` of `workingName`, which loses the tag and the value; empty (and the name
    // unchanged) for a missing, unterminated, reserved or refused value.
    static std::wstring ExtractToken(std::wstring& workingName, const std::wstring& startTag);

    std::wstring affid;
    std::wstring culture;
};

}  // namespace Installer
