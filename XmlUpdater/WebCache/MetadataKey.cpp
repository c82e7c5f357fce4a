/*
 * Supplies the key and initialisation vector for the cache metadata, starting from built-in tables
 * and letting a machine setting replace either one. A file has to be read with the same pair it
 * was written with, so changing a table or a start position cuts off files written under the
 * defaults.
 */
#include "XmlUpdater/WebCache/MetadataKey.h"

#include "XmlUpdater/Download/DownloadTrust.h"
#include "XmlUpdater/WebCache/MachineSetting.h"

namespace XMLUpdater::v3 {
namespace {

// The default key and IV are read from these tables from a fixed start, wrapping around.
constexpr std::array<std::uint8_t, 16> kKeyTable = {0x5b, 0xc1, 0x37, 0x8e, 0x2a, 0xf4, 0x69, 0x13,
                                                    0xd7, 0x4c, 0xa2, 0x91, 0x3e, 0x86, 0x75, 0xe8};
constexpr std::array<std::uint8_t, 16> kIvTable = {0x1f, 0x9a, 0x64, 0xc3, 0x58, 0x27, 0xbd, 0x0e,
                                                   0x72, 0xe5, 0x4b, 0x96, 0x31, 0xac, 0xd9, 0x6f};
constexpr std::size_t kKeyStart = 5;
constexpr std::size_t kIvStart = 11;

std::array<std::uint8_t, 16> FromTable(const std::array<std::uint8_t, 16>& table, std::size_t start) {
    std::array<std::uint8_t, 16> bytes{};
    // With start 5, the first eleven bytes come from entries 5 to 15 and the remaining five from
    // entries 0 to 4.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = table[(start + i) % table.size()];
    return bytes;
}

void Override(const wchar_t* name, std::array<std::uint8_t, 16>& bytes) {
    const std::optional<std::vector<std::uint8_t>> value = ReadMachineBinarySetting(kDownloadSettingsKey, name);
    // Only a value of exactly 16 bytes is taken; otherwise the default stays without a log line.
    // Key and vector are judged separately, so one may come from the registry and the other from
    // the tables.
    if (value && value->size() == bytes.size()) std::copy(value->begin(), value->end(), bytes.begin());
}

}  // namespace

MetadataKey MetadataKey::BuiltIn() {
    MetadataKey material;
    material.key = FromTable(kKeyTable, kKeyStart);
    material.iv = FromTable(kIvTable, kIvStart);
    return material;
}

MetadataKey MetadataKey::FromMachineSettings() {
    MetadataKey material = BuiltIn();
    Override(kMetadataKeyValue, material.key);
    Override(kMetadataIvValue, material.iv);
    return material;
}

}  // namespace XMLUpdater::v3
