/*
 * Carries out the file, folder, GUID, locale and version calls that scripts make on the system
 * plug-in. A static table maps script names to methods, and those methods read their arguments
 * from argv and put the answer into result. Move, DeleteFile, DeleteFolder and WriteFile answer
 * with a Win32 code, 0 for success, mostly translated from the errno of the platform call. The
 * lookups answer with text instead, and some failures are thrown as exceptions. The methods keep
 * no state between calls, so no order of calls is needed.
 */
#include "JavaScript/Scriptable/Plugins/CSystemPlugin.h"

#include "Integration/core_log.h"
#include "JavaScript/JavaScriptHost/ArgumentSignature.h"
#include "JavaScript/JavaScriptHost/FileUtility.h"
#include "core_tech/path_helpers.h"
#include "core_tech/version_info.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/files/NoFollowFiles.h"
#include "platform/filesystem/AtomicFile.h"
#include "platform/language/UserLanguage.h"
#include "platform/machinefacts/MachineFacts.h"
#include "platform/pendingdelete/PendingDelete.h"
#include "platform/text/TextEncoding.h"
#include "platform/time/RandomBytes.h"
#include "platform/trace/TraceTypes.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace Corvane::Script {

namespace {

// Separate bits, so they can be joined: replace existing plus write through is 1 | 8 = 9. Scripts
// may pass the integer directly, which makes these values part of the script interface.
constexpr std::uint32_t kMoveReplaceExisting = 1;
constexpr std::uint32_t kMoveCopyAllowed = 2;
constexpr std::uint32_t kMoveDelayUntilReboot = 4;
constexpr std::uint32_t kMoveWriteThrough = 8;

// Codes that the methods return by themselves, where no platform call ran and so no errno exists
// to translate.
constexpr std::uint32_t kErrorPathNotFound = 3;
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorNotSupported = 50;

// Clear comes first so that a value already held by the result is dropped before the integer
// replaces it. Scripts see a signed number, so a code above 0x7FFFFFFF would arrive as negative.
void SetInt(ScriptVariable& result, std::uint32_t code) {
    result.Clear();
    result.value.intVal = static_cast<std::int32_t>(code);
    result.type = ScriptVariableType_Int;
}

// The type is tested before the string member is read, because the same storage may hold an
// integer or a boolean.
const wchar_t* TextOrNull(const ScriptVariable& value) {
    return value.type == ScriptVariableType_String ? value.value.bstrVal : nullptr;
}

// The length comes from the BSTR and not from a terminator search, so embedded null characters
// survive. A value that is not a string, or a null string, gives an empty text.
std::wstring TextOf(const ScriptVariable& value) {
    const wchar_t* text = TextOrNull(value);
    return text != nullptr ? std::wstring(text, platform::SysStringLen(value.value.bstrVal)) : std::wstring();
}

// Removes blanks only; tabs stay part of the word. The early return for an all-blank word matters,
// since substr with a start of npos would throw.
std::wstring Trimmed(std::wstring_view word) {
    const std::size_t first = word.find_first_not_of(L' ');
    if (first == std::wstring_view::npos) return {};
    const std::size_t last = word.find_last_not_of(L' ');
    return std::wstring(word.substr(first, last - first + 1));
}

}  // namespace

// The names are what scripts call, so renaming one breaks them. The count of 13 is repeated in the
// class declaration and both must change together with the list; too few entries would leave empty
// bindings at the end.
const std::array<Binding<CSystemPlugin>, 13> CSystemPlugin::kBindings = {{
    {L"GetKnownFolder", &CSystemPlugin::GetKnownFolder},
    {L"CreateGUID", &CSystemPlugin::CreateGUID},
    {L"GetGeo", &CSystemPlugin::GetGeo},
    {L"ReadFile", &CSystemPlugin::ReadFile},
    {L"GetPlatform", &CSystemPlugin::GetPlatform},
    {L"GetFileVersion", &CSystemPlugin::GetFileVersion},
    {L"LaunchProcess", &CSystemPlugin::LaunchProcess},
    {L"GetProcessStatus", &CSystemPlugin::GetProcessStatus},
    {L"WaitForProcess", &CSystemPlugin::WaitForProcess},
    {L"Move", &CSystemPlugin::Move},
    {L"DeleteFile", &CSystemPlugin::DeleteFile},
    {L"DeleteFolder", &CSystemPlugin::DeleteFolder},
    {L"WriteFile", &CSystemPlugin::WriteFile},
}};

// The base class gets a view of the table, not a copy. That works because the table is static and
// outlives the plug-in objects.
CSystemPlugin::CSystemPlugin(IScriptEnvironmentFactory& factory)
    : PluginObject(std::make_shared<SharedContext>(factory), std::span<const Binding<CSystemPlugin>>(kBindings)) {}

// Tries the text as a folder name first, then as a GUID in braces, and otherwise hands the text
// back unchanged. The optional integer is accepted but not used. The result stays empty for a null
// text, or for a valid GUID whose folder has no path.
void CSystemPlugin::GetKnownFolder(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    static constexpr std::uint32_t kTable[] = {kArgString, kArgOptional | kArgInt};
    CheckArguments(kTable, argc, argv);
    result.Clear();
    if (argv[0].value.bstrVal == nullptr) return;
    const std::wstring text = TextOf(argv[0]);
    std::wstring name = text;
    // Keeps what stands between the first '(' and the last ')': "$(Name)" loses the ')' to become
    // "$(Name", then everything through '(' to become "Name". A text without parentheses passes
    // unchanged.
    if (const std::size_t close = name.rfind(L')'); close != std::wstring::npos) name.erase(close);
    if (const std::size_t open = name.find(L'('); open != std::wstring::npos) name.erase(0, open + 1);
    if (auto id = core_tech::v1::find_known_folder(name.c_str(), name.size())) {
        auto path = core_tech::v1::get_known_folder_path(*id);
        if (path) {
            SetStringResult(result, path.value());
            return;
        }
    }
    // 38 is the length of a GUID in braces: 32 hex digits, 4 hyphens and 2 braces. Without this
    // test an ordinary word would be sent to the GUID parser.
    const bool braced = text.size() == 38 && text.front() == L'{' && text.back() == L'}';
    const auto guid = braced ? platform::trace::GuidFromString(platform::WideToUtf8(text)) : std::nullopt;
    if (!guid) {
        SetStringResult(result, text);
        return;
    }
    auto path = core_tech::v1::get_known_folder_path(*guid);
    if (path) SetStringResult(result, path.value());
}

void CSystemPlugin::CreateGUID(ScriptVariable& result, std::uint32_t, ScriptVariable*) {
    std::uint8_t bytes[16] = {};
    int error = 0;
    // Throws when no random bytes can be had, since the zeroed buffer would otherwise give the
    // same GUID each time.
    if (!platform::GenerateRandomBytes(bytes, sizeof bytes, error)) throw std::runtime_error("CreateGUID failed");
    // The masks keep the random low bits and force the high ones: 0xAB in byte 6 becomes 0x4B, and
    // 0xFF in byte 8 becomes 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // Room for the 38 characters of the braced form and the terminator.
    wchar_t text[39] = {};
    std::swprintf(text, 39, L"{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    SetStringResult(result, text);
}

void CSystemPlugin::GetGeo(ScriptVariable& result, std::uint32_t, ScriptVariable*) {
    std::wstring locale;
    if (!platform::GetUserDefaultLocaleName(locale)) throw std::runtime_error("GetGeo failed");
    // "en-GB" or "sr-Latn-RS": the territory is the last part of two letters.
    const std::size_t separator = locale.find_last_of(L"-_");
    // In "sr-Latn-RS" the last separator is at index 7 of 10 characters, so 10 - 7 - 1 = 2 and
    // "RS" is taken. A bare "en" or a numeric region such as "en-001" has no two-letter territory
    // and throws.
    if (separator == std::wstring::npos || locale.size() - separator - 1 != 2) throw std::runtime_error("GetGeo failed");
    std::wstring territory = locale.substr(separator + 1);
    for (wchar_t& c : territory) {
        // Only ASCII letters are raised, by arithmetic, so the outcome does not depend on the
        // locale of the process.
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    }
    SetStringResult(result, territory);
}

void CSystemPlugin::ReadFile(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    const std::wstring path = GetStringArgument(argc, argv);
    // An empty path answers with an empty string before any path conversion or file access.
    if (path.empty()) {
        SetStringResult(result, L"");
        return;
    }
    // The script's path is first turned into a platform path and then back into wide text, because
    // ReadScriptFile takes a wide string.
    const std::wstring native = platform::Utf8ToWide(platform::PathFromDataText(path).string());
    SetStringResult(result, ReadScriptFile(native.c_str()));
}

void CSystemPlugin::GetPlatform(ScriptVariable& result, std::uint32_t, ScriptVariable*) {
    // These programs are 64-bit: a 64-bit machine answers as the 32-bit process under WOW64 did.
    const auto architecture = platform::GetMachineFacts().architecture;
    // Both 64-bit architectures answer "x64", Arm64 included; anything else answers "Win32".
    const bool wide = architecture == platform::ProcessorArchitecture::X64 ||
                      architecture == platform::ProcessorArchitecture::Arm64;
    SetStringResult(result, wide ? L"x64" : L"Win32");
}

void CSystemPlugin::GetFileVersion(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    const std::wstring path = GetStringArgument(argc, argv);
    auto version = core_tech::v1::get_file_version(path);
    if (!version) {
        CORE_LOG(2, L"Could not find file version for file: %ls", path.c_str());
        SetStringResult(result, L"");
        return;
    }
    const auto& v = version.value();
    SetStringResult(result, std::to_wstring(v.file_major) + L"." + std::to_wstring(v.file_minor) + L"." +
                                std::to_wstring(v.file_build) + L"." + std::to_wstring(v.file_revision));
}

// Starts no process: the arguments are checked, an empty path throws, and any other path only logs
// the deprecation and leaves the result empty.
void CSystemPlugin::LaunchProcess(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    static constexpr std::uint32_t kTable[] = {kArgString, kArgOptional | kArgString};
    CheckArguments(kTable, argc, argv);
    result.Clear();
    if (TextOf(argv[0]).empty()) {
        CORE_LOG(4, L"Invalid (empty) path");
        throw std::runtime_error("LaunchProcess failed");
    }
    CORE_LOG(2, L"Deprecated method: LaunchProcess");
}

// Kept callable for scripts that still use it. The argument is checked, but the result is left
// empty whatever process id is given.
void CSystemPlugin::GetProcessStatus(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    static constexpr std::uint32_t kTable[] = {kArgInt};
    CheckArguments(kTable, argc, argv);
    result.Clear();
    CORE_LOG(2, L"Deprecated method: GetProcessStatus");
}

// Returns at once without waiting; the result is left empty, as in GetProcessStatus.
void CSystemPlugin::WaitForProcess(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    static constexpr std::uint32_t kTable[] = {kArgInt, kArgOptional | kArgInt};
    CheckArguments(kTable, argc, argv);
    result.Clear();
    CORE_LOG(2, L"Deprecated method: WaitForProcess");
}

// Integers are passed through untouched, unknown bits included. Null and empty options mean 0, and
// so does any other type, after a log entry.
std::uint32_t CSystemPlugin::MoveFlags(const ScriptVariable* options) {
    if (options == nullptr || options->type == ScriptVariableType_Empty) return 0;
    if (options->type == ScriptVariableType_Int) return static_cast<std::uint32_t>(options->value.intVal);
    if (options->type != ScriptVariableType_String) {
        CORE_LOG(2, L"Invalid type (%d) for options: Move operation will use defaults (%d)",
                 static_cast<int>(options->type), 0);
        return 0;
    }
    const std::wstring text = TextOf(*options);
    if (text.empty()) return 0;
    std::uint32_t flags = 0;
    std::size_t start = 0;
    // Cuts the text at each '|' and ORs the bits together. For "replaceexisting | writethrough"
    // the first bar is at index 16, the two words give 1 and 8, and the result is 9. Matching is
    // case-sensitive, and an unknown or blank word is logged and skipped without dropping the
    // other flags.
    for (;;) {
        const std::size_t bar = text.find(L'|', start);
        // For the last word bar is npos, so the count is very large; substr cuts it to the end of
        // the text.
        const std::wstring word = Trimmed(std::wstring_view(text).substr(start, bar - start));
        if (word == L"replaceexisting") flags |= kMoveReplaceExisting;
        else if (word == L"copyallowed") flags |= kMoveCopyAllowed;
        else if (word == L"delayuntilreboot") flags |= kMoveDelayUntilReboot;
        else if (word == L"writethrough") flags |= kMoveWriteThrough;
        else CORE_LOG(2, L"Unknown Move flag '%ls' was ignored", word.c_str());
        if (bar == std::wstring::npos) break;
        start = bar + 1;
    }
    return flags;
}

// The combination of destination and delay flag picks one of three paths: a pending delete, a
// refusal, or an immediate move. The code starts as 0 and is only set on failure.
void CSystemPlugin::Move(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    static constexpr std::uint32_t kTable[] = {kArgString, kArgOptional | kArgString, kArgAny};
    const std::uint32_t matched = CheckArguments(kTable, argc, argv);
    const std::wstring source = TextOf(argv[0]);
    // The matched count guards the optional arguments, so argv[1] and argv[2] are read only when
    // they were given.
    const std::wstring destination = matched > 1 ? TextOf(argv[1]) : std::wstring();
    const std::uint32_t flags = MoveFlags(matched > 2 ? &argv[2] : nullptr);
    int error = 0;
    std::uint32_t code = 0;
    if (destination.empty()) {
        // Without a destination the move only deletes, at the next start.
        if ((flags & kMoveDelayUntilReboot) == 0) {
            // Without a destination and without the delay flag there is nothing to do, so the call
            // answers 87 and leaves the source alone.
            code = kErrorInvalidParameter;
        } else if (!platform::AddPendingDelete(std::filesystem::absolute(platform::PathFromDataText(source)), error)) {
            code = platform::Win32ErrorFromErrno(error);
        }
    } else if ((flags & kMoveDelayUntilReboot) != 0) {
        code = kErrorNotSupported;  // the pending list deletes, it never renames
    } else {
        platform::MoveOptions options;
        options.replaceExisting = (flags & kMoveReplaceExisting) != 0;
        options.copyAllowed = (flags & kMoveCopyAllowed) != 0;
        options.writeThrough = (flags & kMoveWriteThrough) != 0;
        if (!platform::MoveNoFollow(platform::PathFromDataText(source), platform::PathFromDataText(destination),
                                    options, error)) {
            code = platform::Win32ErrorFromErrno(error);
        }
    }
    if (code != 0) {
        CORE_LOG(6, L"MoveFileEx(%ls, %ls, %02x) failed with code 0x%08x", source.c_str(),
                 destination.empty() ? L"[null]" : destination.c_str(), flags, code);
    }
    SetInt(result, code);
}

void CSystemPlugin::DeleteFile(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    const std::wstring path = GetStringArgument(argc, argv);
    int error = 0;
    std::uint32_t code = 0;
    // An empty path is answered with code 3 here and does not reach the platform call.
    if (path.empty()) {
        code = kErrorPathNotFound;
    } else if (!platform::DeleteFileNoFollow(platform::PathFromDataText(path), error)) {
        code = platform::Win32ErrorFromErrno(error);
    }
    SetInt(result, code);
}

// Failures are reported in two ways: the plain form returns a code, while the recursive form
// throws when the tree cannot be removed. Callers that switch to recursive need to handle the
// exception.
void CSystemPlugin::DeleteFolder(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    static constexpr std::uint32_t kTable[] = {kArgString, kArgOptional | kArgBool};
    const std::uint32_t matched = CheckArguments(kTable, argc, argv);
    const bool recursive = matched > 1 && argv[1].value.boolVal;
    const wchar_t* text = argv[0].value.bstrVal;
    int error = 0;
    if (!recursive) {
        // The tests run left to right, so a null or empty path skips the removal and leaves error
        // at 0. The path is therefore tested again below to choose code 3 instead of translating
        // that 0.
        const bool removed = text != nullptr && *text != L'\0' &&
                             platform::RemoveFolderNoFollow(platform::PathFromDataText(TextOf(argv[0])), error);
        SetInt(result, removed ? 0 : (text == nullptr || *text == L'\0' ? kErrorPathNotFound
                                                                       : platform::Win32ErrorFromErrno(error)));
        return;
    }
    if (text == nullptr) {
        SetInt(result, kErrorPathNotFound);
        return;
    }
    const std::filesystem::path path = platform::PathFromDataText(TextOf(argv[0]));
    if (!platform::RemoveTreeNoFollow(path, error)) {
        throw std::filesystem::filesystem_error("remove_all", path, std::error_code(error, std::generic_category()));
    }
    SetInt(result, 0);
}

// Checks both pointers, encodes the text, opens the parent folder and then replaces the file.
// Encoding comes before any file work, so running out of memory there leaves the disk unchanged. A
// non-null content of length 0 is valid and writes an empty file.
std::uint32_t CSystemPlugin::WriteFileContent(const wchar_t* path, const wchar_t* content, std::size_t length) {
    if (path == nullptr || *path == L'\0') {
        CORE_LOG(4, L"[Persistent_Q] WriteFileContent: Empty file path");
        return kErrorInvalidParameter;
    }
    if (content == nullptr) {
        CORE_LOG(4, L"[Persistent_Q] WriteFileContent: Null content");
        return kErrorInvalidParameter;
    }
    std::string bytes;
    try {
        bytes = platform::WideToUtf8(std::wstring_view(content, length));
    } catch (const std::bad_alloc&) {
        CORE_LOG(4, L"[Persistent_Q] WriteFileContent: Memory allocation failed");
        return 8;  // ERROR_NOT_ENOUGH_MEMORY
    }
    const std::wstring pathText(path);
    // Used only to name the folder in the log entry when opening it fails; the open itself works
    // from the whole path.
    const std::size_t separator = pathText.find_last_of(L"\\/");
    std::string leaf;
    int error = 0;
    // Yields a descriptor of the parent folder and puts the last part of the path into leaf. The
    // write below goes through that descriptor, so it does not walk the path again, and the
    // descriptor has to stay open until the write is done.
    platform::UniqueFd folder =
        platform::OpenParentNoFollow(platform::PathFromDataText(pathText), true, leaf, error);
    if (!folder.IsValid()) {
        const std::uint32_t code = platform::Win32ErrorFromErrno(error);
        const std::wstring folderText = separator != std::wstring::npos ? pathText.substr(0, separator) : pathText;
        CORE_LOG(4, L"[Persistent_Q] WriteFileContent: Failed to create directory tree '%ls' with error 0x%08x",
                 folderText.c_str(), code);
        return code;
    }
    platform::AtomicFileOptions options;
    // These options concern a file that already exists under that name: its attributes are to be
    // kept, and a read-only one is to be refused.
    options.keepReplacedAttributes = true;
    options.refuseReadOnlyTarget = true;
    std::error_code written;
    if (!platform::WriteFileAtomically(folder.Get(), leaf, bytes, options, written)) {
        const std::uint32_t code = platform::Win32ErrorFromErrno(written.value());
        CORE_LOG(4, L"[Persistent_Q] WriteFileContent: WriteFile failed for '%ls' with error 0x%08x", path, code);
        return code;
    }
    CORE_LOG(6, L"[Persistent_Q] WriteFileContent: Successfully wrote %d bytes to '%ls'", static_cast<int>(bytes.size()),
             path);
    return 0;
}

void CSystemPlugin::WriteFile(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    static constexpr std::uint32_t kTable[] = {kArgString, kArgString};
    CheckArguments(kTable, argc, argv);
    const wchar_t* content = argv[1].value.bstrVal;
    // The length is taken from the BSTR so that text after an embedded null character is written
    // too. A null content goes on with length 0, and WriteFileContent answers it with 87.
    const std::size_t length = content != nullptr ? platform::SysStringLen(argv[1].value.bstrVal) : 0;
    SetInt(result, WriteFileContent(argv[0].value.bstrVal, content != nullptr ? content : nullptr, length));
}

}  // namespace Corvane::Script
