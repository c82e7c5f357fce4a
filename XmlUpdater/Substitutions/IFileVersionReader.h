#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace XMLUpdater::v3 {

// Reads the fixed file version of a program file's version resource.
class IFileVersionReader {
public:
    // The step that failed: the resource size, the resource data, the query of the root block, or a root block
    // without fixed information.
    enum class Failure { InfoSize, InfoData, Query, NoFixedInfo };

    virtual ~IFileVersionReader() = default;
    // On success `parts` holds major, minor, build and revision.
    virtual bool ReadFileVersion(const std::wstring& path, std::array<std::uint16_t, 4>& parts,
                                 Failure& failure) const = 0;
};

// The reader over the core library's version-resource reader.
std::shared_ptr<const IFileVersionReader> DefaultFileVersionReader();

}  // namespace XMLUpdater::v3
