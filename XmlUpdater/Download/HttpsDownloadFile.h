#pragma once

#include "XmlUpdater/Download/HttpTimeouts.h"
#include "XmlUpdater/Download/ProxySettings.h"
#include "XmlUpdater/Download/TransferBounds.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace XMLUpdater::v3 {
class progress_manager;
}

// Script and file downloads over HTTPS only: an http URL is refused before any connection. Peers are always verified
// against the system's certificate store, or against the PEM file named by the machine setting
// HKLM "SOFTWARE\Corvane\XMLUpdater" "TrustedCAFile" when it is set; TLS 1.2 is the lowest version accepted.
// Each operation makes one attempt through the proxy settings and, when it fails, a second one without a proxy.
// Every attempt is bounded as its kind says (TransferBounds.h): a trickling server cannot hold it for ever.
// `stop` is the engine's stop flag; another thread may raise it at any time.
namespace XMLUpdater::v3::NHttp::NDownloadFile {

// The whole body of a 200 response into memory. Empty on any failure, including a body shorter than its
// Content-Length or a dropped connection. `kind` chooses the bound: scripts are downloads, WEBAPI replies are
// replies.
std::vector<std::uint8_t> From(const std::wstring& url, const ProxySettings* settings, const std::atomic<bool>& stop,
                               const HttpTimeouts& timeouts, TransferKind kind = TransferKind::Download);

// Streams the body of a 200 response into `destinationFolder`/`fileName` (the name from the URL when absent),
// computing its MD5. The body goes to a temporary file in the same folder that is renamed into place only when
// every byte of Content-Length arrived; an existing file is first renamed to "<name>.bak". `outputPath` holds
// the target path as soon as it is known; `outputMd5` the 32 lower-case hex digits on success. Progress goes to
// `sink` when it is given and `downloadId` is not empty.
bool StoreOnDisk(const std::wstring& url, const std::wstring& destinationFolder,
                 const std::optional<std::wstring>& fileName, std::wstring& outputPath, std::wstring& outputMd5,
                 const ProxySettings& settings, const std::wstring& downloadId, const std::wstring& extra,
                 progress_manager* sink, const std::atomic<bool>& stop, const HttpTimeouts& timeouts);

// Codes passed to progress_manager::end by StoreOnDisk.
enum StoreOnDiskCode : int {
    kStoreComplete = 0,
    kStoreNoBuffer = 2,
    kStoreNoFileName = 3,
    kStoreRenameFailed = 4,
    kStoreCreateFailed = 5,
    kStoreWriteFailed = 6,
    kStoreHttpFailed = 7,
    kStoreStopped = 8,
};

}  // namespace XMLUpdater::v3::NHttp::NDownloadFile
