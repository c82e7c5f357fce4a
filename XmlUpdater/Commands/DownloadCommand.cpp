/*
 * Runs one download command from its attribute table: it expands the variables, prepares the
 * target folder, and then tries the transfer until a try succeeds or the retries are used up.
 * Execute does the work that is common to the tries, so a bad attribute fails the command before a
 * transfer starts. DownloadCommand is a single try, made of transfer, signature check and digest
 * check, and its false result drives the retry loop. The pause between tries goes through a
 * process-wide hook guarded by a mutex.
 */
#include "XmlUpdater/Commands/DownloadCommand.h"

#include "XmlUpdater/Commands/DownloadedFile.h"
#include "XmlUpdater/Download/HttpsDownloadFile.h"
#include "XmlUpdater/Download/UrlCracker.h"
#include "XmlUpdater/Engine/Conversions.h"
#include "XmlUpdater/Engine/FileUtils.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/Engine/Updater.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "core_tech/redaction.h"
#include "platform/native/Wait.h"

#include "platform/text/AsciiText.h"

#include <cwctype>
#include <mutex>

namespace XMLUpdater::v3 {
namespace {

constexpr const wchar_t* kSource = L"DownloadCommand";
constexpr const wchar_t* kExecute = L"XMLUpdater::v3::CDownloadCommand::Execute";
constexpr const wchar_t* kAttempt = L"XMLUpdater::v3::CDownloadCommand::DownloadCommand";
// The Win32 code for a folder that is already there; Execute accepts it when it makes DestDir.
constexpr std::uint32_t kErrorAlreadyExists = 183;

std::mutex pauseMutex;
std::function<void(std::uint32_t)> pauseForTesting;

// Copies the hook under the lock and calls it after the lock is released, so a hook that itself
// calls SetPauseForTesting does not deadlock and a slow one does not hold up another thread.
void Pause(std::uint32_t seconds) {
    std::function<void(std::uint32_t)> pause;
    {
        std::scoped_lock lock(pauseMutex);
        pause = pauseForTesting;
    }
    if (pause) {
        pause(seconds);
    } else {
        platform::Sleep(seconds * 1000u);
    }
}

// The whole text's leading digits as an unsigned number (blanks and a sign before them allowed, as the C run-time
// reads one); nothing when the text does not begin with a number or the value leaves 32 bits.
std::optional<std::uint32_t> LeadingNumber(const std::wstring& text) {
    std::size_t at = 0;
    while (at < text.size() && std::iswspace(static_cast<wint_t>(text[at]))) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == L'+' || text[at] == L'-')) negative = text[at++] == L'-';
    const std::size_t first = at;
    std::uint64_t value = 0;
    for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at) {
        value = value * 10 + static_cast<std::uint64_t>(text[at] - L'0');
        // Tested after each digit: `value` is at most 0xFFFFFFFF before the next multiplication,
        // so the 64-bit sum cannot wrap however long the run of digits is.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    // No digit was read, as for an empty text, "abc" or "-".
    if (at == first) return std::nullopt;
    const auto number = static_cast<std::uint32_t>(value);
    // A minus sign wraps modulo 2^32: "-1" becomes 4294967295, which ReadBounded then finds above
    // its bound and turns into 0.
    return negative ? static_cast<std::uint32_t>(0u - number) : number;
}

// A missing attribute leaves 0 and succeeds, a text that LeadingNumber cannot read fails, and a
// number above the bound becomes 0 rather than the bound. With kMaxRetry = 32, "5x" gives 5, "32"
// gives 32 and "33" gives 0, so no retry at all.
bool ReadBounded(const AttributeTable& attributes, const wchar_t* name, std::uint32_t bound, std::uint32_t& value) {
    value = 0;
    const auto found = attributes.find(name);
    if (found == attributes.end()) return true;
    const std::optional<std::uint32_t> number = LeadingNumber(found->second);
    if (!number) return false;
    value = *number > bound ? 0 : *number;
    return true;
}

std::wstring Lower(std::wstring text) {
    platform::FoldAsciiInPlace(text);
    return text;
}

// The expected digest matches when the computed one begins with it, case ignored.
bool DigestMatches(const std::wstring& expected, const std::wstring& computed) {
    // A longer expectation cannot be a prefix. An empty one would match any digest, which is why
    // the caller tests for it first.
    if (expected.size() > computed.size()) return false;
    return Lower(expected) == Lower(computed.substr(0, expected.size()));
}

}  // namespace

void CDownloadCommand::SetPauseForTesting(std::function<void(std::uint32_t seconds)> pause) {
    std::scoped_lock lock(pauseMutex);
    pauseForTesting = std::move(pause);
}

// Takes at most four characters from the last dot and folds their case: "Setup.EXE" and "a.exe1"
// both give ".exe" and are checked, while "a.exe.txt" gives ".txt" and is not.
bool CDownloadCommand::NeedsSignatureCheck(const std::wstring& path) {
    const std::size_t dot = path.rfind(L'.');
    if (dot == std::wstring::npos) return false;
    const std::wstring extension = Lower(path.substr(dot, 4));
    return extension == L".exe" || extension == L".cab";
}

bool CDownloadCommand::Execute(AttributeTable& attributes, CSubstitutionManager* substitutor,
                               std::shared_ptr<NTelemetry::NAdHoc::IEventSender>) {
    if (substitutor == nullptr) {
        XMLUPDATER_LOG(1, kSource, kExecute, L"invalid substitutor");
        return false;
    }
    // The C run-time conversion would raise on such texts; here they fail the command.
    std::uint32_t retry = 0;
    std::uint32_t wait = 0;
    if (!ReadBounded(attributes, L"Retry", kMaxRetry, retry) || !ReadBounded(attributes, L"Wait", kMaxWaitSeconds, wait)) {
        XMLUPDATER_LOG(1, kSource, kExecute, L"Unable to read Retry and/or Wait attribute of DOWNLOAD command");
        return false;
    }
    const auto location = attributes.find(L"Location");
    const auto destDir = attributes.find(L"DestDir");
    if (location == attributes.end() || destDir == attributes.end()) {
        XMLUPDATER_LOG(1, kSource, kExecute,
                       L"Unable to read Location and/or DestDir attribute of DOWNLOAD command");
        return false;
    }
    // Substitution works on a copy here, so the table keeps its own MD5 text, while Location and
    // DestDir are expanded in the table itself. If the text is empty afterwards, DownloadCommand
    // skips the digest check.
    std::wstring md5;
    if (const auto found = attributes.find(L"MD5"); found != attributes.end()) md5 = found->second;
    if (!substitutor->Substitute(location->second) || !substitutor->Substitute(destDir->second) ||
        !substitutor->Substitute(md5)) {
        XMLUPDATER_LOG(1, kSource, kExecute, L"Unable to get substitute download variables");
        return false;
    }
    // Refused before the folder is made: an http URL leaves nothing behind.
    if (IsPlainHttpUrl(location->second)) {
        XMLUPDATER_LOG(1, kSource, kExecute, kPlainHttpRefused, core_tech::v1::loggable_url(location->second).c_str());
        return false;
    }
    if (!CheckCommandPath(kSource, kExecute, L"DestDir", destDir->second)) return false;
    // Comes after the path check, since it acts on the file system, and before the tree is made,
    // so that a reparse point at DestDir is not in the way.
    NUtils::DeleteReparsePoint(destDir->second);
    // Made by the checked road: a link on the way, or a folder another user may change, is refused.
    std::uint32_t error = 0;
    if (!CreateDirectoryTree(destDir->second, error) && error != kErrorAlreadyExists) {
        XMLUPDATER_LOG(1, kSource, kExecute, L"Unable to create destination directory (%d)", static_cast<int>(error));
        return false;
    }
    // Stays without a value when the attribute is missing, which StoreOnDisk receives as a
    // different case from an empty name.
    std::optional<std::wstring> destFile;
    if (const auto found = attributes.find(L"DestFile"); found != attributes.end()) {
        if (!substitutor->Substitute(found->second)) {
            XMLUPDATER_LOG(1, kSource, kExecute, L"Unable to get substitute download variables");
            return false;
        }
        destFile = found->second;
    }
    bool deleteFileOnError = true;
    if (const auto found = attributes.find(L"DeleteFileOnError"); found != attributes.end()) {
        if (!substitutor->Substitute(found->second)) {
            XMLUPDATER_LOG(1, kSource, kExecute, L"Unable to substitute DeleteFileOnError attribute");
            return false;
        }
        if (!TryParseBool(found->second, deleteFileOnError)) {
            XMLUPDATER_LOG(1, kSource, kExecute, L"Failed to parse DeleteFileOnError as a boolean - default to true");
            // Restores the default, whatever the failed parse left in the variable.
            deleteFileOnError = true;
        }
    }
    std::wstring id;
    std::wstring extra;
    if (const auto found = attributes.find(L"id"); found != attributes.end()) id = found->second;
    if (const auto found = attributes.find(L"extra"); found != attributes.end()) extra = found->second;

    int round = 1;
    XMLUPDATER_LOG(0, kSource, kExecute, L"DownloadCommand: download try round = %d", round);
    bool downloaded = DownloadCommand(location->second, destDir->second, destFile, md5, id, extra, deleteFileOnError);
    // Retry counts the extra tries: with Retry = 2 and Wait = 5 there are up to three rounds, with
    // a pause of 5 seconds before the second and the third. A failed transfer, signature or digest
    // uses up a try alike. The attributes were expanded before the loop, so the rounds share the
    // same values.
    while (!downloaded && retry > 0) {
        --retry;
        if (wait != 0) Pause(wait);
        XMLUPDATER_LOG(0, kSource, kExecute, L"DownloadCommand: download try round = %d", ++round);
        downloaded = DownloadCommand(location->second, destDir->second, destFile, md5, id, extra, deleteFileOnError);
    }
    return downloaded;
}

bool CDownloadCommand::DownloadCommand(const std::wstring& location, const std::wstring& destDir,
                                       const std::optional<std::wstring>& destFile, const std::wstring& md5,
                                       const std::wstring& downloadId, const std::wstring& extra,
                                       bool deleteFileOnError) {
    const std::wstring shown = core_tech::v1::loggable_url(location);
    XMLUPDATER_LOG(0, kSource, kAttempt,
                   L"DownloadCommand: Start to download location: %s, destDir: %s, destFile: %s, md5: %s, "
                   L"download_id: %s, download_extra: %s",
                   shown.c_str(), destDir.c_str(), destFile ? destFile->c_str() : L"", md5.c_str(),
                   downloadId.c_str(), extra.c_str());
    std::wstring path;
    std::wstring fileMd5;
    // `path` and `fileMd5` are outputs of this call. The checks below use the path it reports, not
    // one built from destDir and destFile, because the name may come from the URL.
    const bool stored = NHttp::NDownloadFile::StoreOnDisk(location, destDir, destFile, path, fileMd5,
                                                          engine_.GetProxySettings(), downloadId, extra,
                                                          engine_.GetProgress().sink().get(), engine_.StopFlag(),
                                                          engine_.GetTimeouts());
    if (!stored) {
        XMLUPDATER_LOG(1, kSource, kAttempt, L"Unable to download %s", shown.c_str());
        if (!path.empty() && deleteFileOnError) {
            XMLUPDATER_LOG(1, kSource, kAttempt, L"Unable to download, try to delete file: %s", path.c_str());
            DownloadedFile(path).Delete();
        }
        return false;
    }
    XMLUPDATER_LOG(0, kSource, kAttempt, L"DownloadCommand: download succeeded to %s.", path.c_str());
    const DownloadedFile file(path);
    // The signature is checked before the digest, so a matching MD5 does not make up for a failed
    // signature.
    if (NeedsSignatureCheck(path)) {
        XMLUPDATER_LOG(0, kSource, kAttempt, L"Verifying Signature of %s.", path.c_str());
        if (!file.IsTrusted()) {
            XMLUPDATER_LOG(1, kSource, kAttempt, L"Unable to verify signature of file: %s, MD5: %s", path.c_str(),
                           fileMd5.c_str());
            if (deleteFileOnError) {
                XMLUPDATER_LOG(1, kSource, kAttempt, L"Unable to verify signature, deleting file: %s", path.c_str());
                file.Delete();
            }
            return false;
        }
        XMLUPDATER_LOG(0, kSource, kAttempt, L"Verified Signature of %s. MD5: %s", path.c_str(), fileMd5.c_str());
    }
    if (!md5.empty() && !DigestMatches(md5, fileMd5)) {
        XMLUPDATER_LOG(1, kSource, kAttempt, L"Unable to verify MD5, deleting file: %s", path.c_str());
        if (deleteFileOnError) {
            XMLUPDATER_LOG(1, kSource, kAttempt, L"Unable to verify MD5, fileMD5: %s not equal to defined %s, deleting file: %s",
                           fileMd5.c_str(), md5.c_str(), path.c_str());
            file.Delete();
        }
        return false;
    }
    return true;
}

}  // namespace XMLUpdater::v3
