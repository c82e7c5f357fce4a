/*
 * Ties a cached body file to the records that describe it. Construction reads the metadata file
 * whole and has the record set decrypt it, a fetch works on both through a temporary handler, and
 * destruction writes the records back if they changed. Files are reached by bare name relative to
 * the folder descriptor; the wide path is only kept as text for callers.
 */
#include "XmlUpdater/WebCache/Cached_object.h"

#include "XmlUpdater/WebCache/CacheFileError.h"
#include "XmlUpdater/Download/HttpRoboFetch.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "XmlUpdater/WebCache/HttpFetchHandler.h"
#include "platform/filesystem/AtomicFile.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/text/TextEncoding.h"
#include "platform/volume/DirectoryFiles.h"

#include <cerrno>
#include <sstream>
#include <system_error>

namespace XMLUpdater::v3 {
namespace {

constexpr const wchar_t* kSource = L"WebCache";
constexpr const wchar_t* kRelease = L"XMLUpdater::v3::Cached_object::~Cached_object";
constexpr mode_t kMetadataMode = 0644;

}  // namespace

// metadataName_ is built from bodyName_, so the order of these members in the class matters. The
// key material is held by reference and used again by the save in the destructor, so it must
// outlive the object. If loading throws, no destructor runs and the metadata file stays as it was.
Cached_object::Cached_object(Key, platform::UniqueFd folder, std::wstring folderText, const std::wstring& name,
                             std::wstring host, std::uint16_t port, std::string target, const MetadataKey& material)
    : folder_(std::move(folder)),
      folderText_(std::move(folderText)),
      bodyName_(platform::WideToUtf8(name)),
      metadataName_(bodyName_ + ".skvs"),
      host_(std::move(host)),
      port_(port),
      target_(std::move(target)),
      material_(material) {
    bodyPath_ = folderText_;
    if (!bodyPath_.empty() && bodyPath_.back() != L'/') bodyPath_.push_back(L'/');
    bodyPath_ += name;
    LoadRecords();
}

Cached_object::~Cached_object() {
    // An exception leaving a destructor would end the program, so a failed save is only logged. A
    // caller that has to know the outcome must call SaveRecords() itself beforehand.
    try {
        SaveRecords();
    } catch (const std::exception& error) {
        XMLUPDATER_LOG(1, kSource, kRelease, L"Unable to save the cache metadata: %hs", error.what());
    }
}

void Cached_object::LoadRecords() {
    int error = 0;
    const platform::UniqueFd file = platform::OpenFileAt(folder_.Get(), metadataName_, platform::OpenAtMode::ReadExisting, error);
    if (!file) {
        // No metadata file yet means a new download, which starts with no records.
        if (error == ENOENT) return;
        throw std::system_error(CacheFileError(error), "Unable to open the cache metadata");
    }
    platform::EntryFacts facts;
    if (!platform::StatOpenFile(file.Get(), facts, error)) {
        throw std::system_error(CacheFileError(error), "Unable to open the cache metadata");
    }
    // One byte past the limit is enough for the reading to refuse the file.
    const std::uint64_t length = std::min<std::uint64_t>(facts.size, SKVS_DAD::RecordSet::kMaxBufferSize + 1);
    std::string content(static_cast<std::size_t>(length), '\0');
    // An empty file skips the read and reaches Load() as empty input, which adds no records.
    if (length != 0 && !platform::ReadFileAt(file.Get(), 0, content.data(), content.size(), error)) {
        throw std::system_error(CacheFileError(error), "Unable to read the cache metadata");
    }
    std::istringstream input(content);
    records_.Load(material_, input);
}

void Cached_object::SaveRecords() {
    if (!records_.Changed()) return;
    std::ostringstream output;
    // The records are encrypted into memory first, so a failure there throws before the file on
    // disk is touched.
    records_.Save(material_, output);
    std::error_code error;
    if (!platform::WriteFileAtomically(folder_.Get(), metadataName_, output.str(), {kMetadataMode, false, true},
                                       error)) {
        throw std::system_error(CacheFileError(error), "Failed to write encrypted data to stream");
    }
}

void Cached_object::EraseFiles() noexcept {
    int ignored = 0;
    // Both removals are attempted whatever the first one returns, and a file that does not exist
    // is no error.
    platform::RemoveFileAt(folder_.Get(), bodyName_, ignored);
    platform::RemoveFileAt(folder_.Get(), metadataName_, ignored);
}

void Cached_object::fetch(FetchProgress progress, const std::atomic<bool>& stop) {
    // The handler lives for this one call. Its destructor also runs when the fetch throws, which
    // closes the body file.
    HttpFetchHandler handler(*this, std::move(progress));
    http_robo_fetch(handler, host_, port_, target_, stop);
}

}  // namespace XMLUpdater::v3
