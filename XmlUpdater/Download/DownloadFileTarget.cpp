#include "XmlUpdater/Download/DownloadFileTarget.h"

#include "platform/TextEncoding.h"

#include <cerrno>
#include <random>
#include <system_error>

namespace XMLUpdater::v3 {
namespace {

namespace fs = std::filesystem;

constexpr int kTemporaryNameTries = 16;

std::wstring WithForwardSlashes(std::wstring text) {
    for (wchar_t& c : text) {
        if (c == L'\\') c = L'/';
    }
    return text;
}

std::string RandomSuffix() {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::random_device device;
    std::uniform_int_distribution<int> digit(0, 15);
    std::string suffix;
    for (int i = 0; i < 12; ++i) suffix.push_back(kDigits[digit(device)]);
    return suffix;
}

}  // namespace

DownloadFileTarget::DownloadFileTarget(const std::wstring& folder, const std::wstring& name) {
    std::wstring text = WithForwardSlashes(folder);
    if (!text.empty() && text.back() != L'/') text.push_back(L'/');
    text += name;
    targetText_ = text;
    target_ = fs::path(platform::WideToUtf8(text));
}

DownloadFileTarget::~DownloadFileTarget() {
    file_.reset();
    if (!temporary_.empty() && !committed_) {
        std::error_code ignored;
        fs::remove(temporary_, ignored);
    }
}

bool DownloadFileTarget::IsPlainFileName(const std::wstring& name) {
    if (name.empty() || name == L"." || name == L"..") return false;
    return name.find_first_of(std::wstring(L"/\\\0", 3)) == std::wstring::npos;
}

bool DownloadFileTarget::IsFolder(const std::wstring& folder) {
    std::error_code error;
    return !folder.empty() && fs::is_directory(fs::path(platform::WideToUtf8(WithForwardSlashes(folder))), error);
}

DownloadFileTarget::BackupResult DownloadFileTarget::MoveExistingAside(std::wstring& backupPathText, int& error) {
    std::error_code status;
    if (!fs::exists(fs::symlink_status(target_, status))) return BackupResult::NothingThere;
    backupPathText = targetText_ + L".bak";
    fs::path backup = target_;
    backup += ".bak";
    std::error_code ignored;
    fs::remove(backup, ignored);
    if (std::rename(target_.c_str(), backup.c_str()) != 0) {
        error = errno;
        return BackupResult::Failed;
    }
    return BackupResult::Moved;
}

bool DownloadFileTarget::CreateTemporary(int& error) {
    const fs::path folder = target_.parent_path().empty() ? fs::path(".") : target_.parent_path();
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
        fs::path candidate = folder / ("." + target_.filename().string() + ".partial-" + RandomSuffix());
        // "x": created here or not at all, never through a name someone else placed.
        std::FILE* file = std::fopen(candidate.c_str(), "wbx");
        if (file != nullptr) {
            file_.reset(file);
            temporary_ = std::move(candidate);
            return true;
        }
        error = errno;
        if (error != EEXIST) return false;
    }
    return false;
}

bool DownloadFileTarget::Write(const std::uint8_t* data, std::size_t length, int& error) {
    if (!file_) {
        error = EBADF;
        return false;
    }
    if (std::fwrite(data, 1, length, file_.get()) != length) {
        error = errno != 0 ? errno : EIO;
        return false;
    }
    return true;
}

bool DownloadFileTarget::CloseTemporary(int& error) {
    if (!file_) {
        error = EBADF;
        return false;
    }
    std::FILE* file = file_.release();
    const bool flushed = std::fflush(file) == 0;
    const int flushError = errno;
    const bool closed = std::fclose(file) == 0;
    if (!flushed || !closed) {
        error = !flushed ? flushError : errno;
        return false;
    }
    return true;
}

bool DownloadFileTarget::CommitTemporary(int& error) {
    if (temporary_.empty() || file_) {
        error = EBADF;
        return false;
    }
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
        error = errno;
        return false;
    }
    committed_ = true;
    return true;
}

}  // namespace XMLUpdater::v3
