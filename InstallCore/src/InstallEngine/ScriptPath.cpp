#include "InstallCore/src/InstallEngine/ScriptPath.h"

#include "XmlUpdater/Engine/FileUtils.h"
#include "platform/text/TextEncoding.h"

#include <system_error>

namespace InstallCore::ScriptPath {

std::filesystem::path Absolute(const std::wstring& text) {
    std::filesystem::path path = XMLUpdater::v3::ToFileSystemPath(text);
    std::error_code ignored;
    if (!path.empty() && path.is_relative()) path = std::filesystem::absolute(path, ignored);
    path = path.lexically_normal();
    std::string native = path.string();
    while (native.size() > 1 && native.back() == '/') native.pop_back();
    return std::filesystem::path(native);
}

bool Usable(const wchar_t* command, const wchar_t* attribute, const std::wstring& text) {
    return XMLUpdater::v3::CheckCommandPath(command, L"InstallCore::ScriptPath::Usable", attribute, text);
}

std::wstring Wide(const std::filesystem::path& path) {
    return platform::Utf8ToWide(path.string());
}

}  // namespace InstallCore::ScriptPath
