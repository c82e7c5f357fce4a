#pragma once

#include "platform/core/UniqueFd.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Installer {

// Writes files the program carries (its embedded-file table) into a fresh numbered folder and expands every
// written cabinet that carries the maker's signature. Each numbered candidate is made new (an existing entry or a
// link at the name is skipped, never reused), root-owned with mode 0755: the UI host runs as the desktop user and
// loads from it. The folder is held open; everything is written and read through its descriptor.
class EmbeddedFileExtractor {
public:
    struct FileItem {
        std::wstring fileName;      // the name written into the destination
        std::wstring resourceName;  // the embedded file, matched without regard to case
    };

    // Expands the cabinet (already checked) into the open folder; true when it did. `cabinetFd` is the written
    // file (checked too; -1 without a system expander), `cabinet` the same bytes in the program's image, which the
    // own extractor decodes without reading the file back.
    using CabExtractFunction =
        std::function<bool(int cabinetFd, std::span<const std::uint8_t> cabinet, const std::wstring& cabinetPath,
                           int destinationFd, const std::wstring& destination)>;
    // The bytes of an embedded file, or nothing.
    using ResourceSource = std::function<std::optional<std::span<const std::uint8_t>>(const std::wstring& name)>;
    // Whether the cabinet's bytes carry the maker's signature; `cabinetPath` names it in log lines.
    using SignatureCheck = std::function<bool(std::span<const std::uint8_t> cabinet, const std::wstring& cabinetPath)>;

    static constexpr std::uint32_t kMaximumFolderNumber = 32767;

    EmbeddedFileExtractor(std::vector<FileItem> items, std::wstring baseFolder, std::wstring folderPrefix);
    virtual ~EmbeddedFileExtractor() = default;
    EmbeddedFileExtractor(EmbeddedFileExtractor&&) = default;
    EmbeddedFileExtractor& operator=(EmbeddedFileExtractor&&) = default;

    // True when every item was found and written and every cabinet was signed and expanded. An empty destination
    // lets the extractor choose the numbered folder. A cabinet is written, then checked, and only one that passed
    // is opened and expanded.
    bool ExtractResources(const std::wstring& destination);

    bool PrepareDestination(const std::wstring& destination);
    std::optional<std::span<const std::uint8_t>> GetResourceData(const std::wstring& name) const;
    bool WriteFileData(const std::wstring& fileName, std::span<const std::uint8_t> data);

    const std::wstring& Destination() const noexcept { return destination_; }
    int DestinationFd() const noexcept { return destinationFd_.Get(); }
    // How many cabinets the own extractor has opened to decode.
    std::uint64_t CabinetsOpened() const noexcept { return cabinetsOpened_; }

    // The system's cabinet function has no counterpart here, so the first expander is absent unless set (tests
    // set a failing or a working one); the program's own extractor follows it.
    void SetSystemExpander(CabExtractFunction expander) { systemExpander_ = std::move(expander); }
    // Tests only: the own extractor reported as unavailable.
    void SetOwnExtractorUnavailableForTesting(bool unavailable) { ownExtractorUnavailable_ = unavailable; }
    // Where embedded files come from; by default the program's own table.
    void SetResourceSource(ResourceSource source) { resourceSource_ = std::move(source); }
    // The entry of a cabinet that lists its programs (they get mode 0755).
    void SetProgramListName(std::string name) { programListName_ = std::move(name); }
    // How a cabinet's signature is checked; by default the maker's signature through the trust library.
    void SetSignatureCheck(SignatureCheck check) { signatureCheck_ = std::move(check); }

private:
    bool ExpandCabinet(const std::wstring& fileName, std::span<const std::uint8_t> cabinet,
                       const std::vector<CabExtractFunction>& expanders);

    std::vector<FileItem> items_;
    std::wstring baseFolder_;
    std::wstring folderPrefix_;
    std::wstring destination_;
    platform::UniqueFd destinationFd_;
    SignatureCheck signatureCheck_;
    CabExtractFunction systemExpander_;
    bool ownExtractorUnavailable_ = false;
    ResourceSource resourceSource_;
    std::string programListName_;
    std::uint64_t cabinetsOpened_ = 0;
};

}  // namespace Installer
