#pragma once

#include <string>
#include <vector>

// The folders of the machine's user profiles, and their removal from texts that leave the machine (telemetry):
// every profile folder in a text becomes "{user}".
namespace Installer::PiiPathScrubber {

// The folder holding every user's profile (R/home); empty when it cannot be named.
std::wstring GetProfilesDirectory();
// The template new profiles are made from (R/etc/skel); not a person's folder.
std::wstring GetDefaultUserProfileDirectory();
// The folder shared by all users (R/usr/share/qdx, holding the public desktop and documents); not a person's.
std::wstring GetPublicDirectory();

// The direct subfolders of the profiles folder except the default-user and public folders (compared as file-system
// objects, not as texts). A folder that cannot be listed is logged and gives what was collected until then.
std::vector<std::wstring> GetUserPaths();
// `listed` tells whether the whole profiles folder could be read.
std::vector<std::wstring> GetUserPaths(const std::wstring& profiles, const std::wstring& defaultUser,
                                       const std::wstring& publicFolder, bool& listed);

// Replaces every occurrence of a user folder (ASCII letters compared without case) that stands alone -- the
// characters around it, where there are any, are punctuation or white space -- by "{user}", pass after pass
// until a pass replaces nothing.
std::wstring ScrubUserPaths(std::wstring text, const std::vector<std::wstring>& userPaths);

// For when the profiles folder cannot be listed: every standalone "<profiles>/<name>" (the name running to the
// next separator, quote or white space) becomes "{user}", whatever the name.
std::wstring ScrubProfileNames(std::wstring text, const std::wstring& profiles);

// The text with the machine's user folders replaced: by the listed folders, or by every name below the profiles
// folder when it cannot be listed.
std::wstring ScrubMachineUserPaths(const std::wstring& text);

inline constexpr const wchar_t* kUserPlaceholder = L"{user}";

}  // namespace Installer::PiiPathScrubber
