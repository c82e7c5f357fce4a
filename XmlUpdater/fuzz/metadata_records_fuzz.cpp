// Feeds arbitrary bytes to the cache metadata reader as plaintext and, enciphered with the built-in key, as a
// metadata file. Beyond "no crash": both ways read the same records, and records that were read are written and
// read back unchanged.
#include "XmlUpdater/WebCache/RecordSet.h"
#include "core_tech/crypto.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using SKVS_DAD::RecordSet;

bool ReadPlain(const std::string& plaintext, RecordSet& records) {
    try {
        records.Deserialize(plaintext);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string plaintext(reinterpret_cast<const char*>(data), size);
    RecordSet plain;
    const bool readPlain = ReadPlain(plaintext, plain);

    const auto material = XMLUpdater::v3::MetadataKey::BuiltIn();
    auto cipher = core_tech::v1::crypto::encrypt(core_tech::v1::crypto::algorithm_aes, material.key.data(), 16,
                                                 material.iv.data(), 16, plaintext.data(), plaintext.size());
    if (!cipher) std::abort();
    RecordSet loaded;
    bool readLoaded = true;
    try {
        std::istringstream file(cipher.value());
        loaded.Load(material, file);
    } catch (const std::runtime_error&) {
        readLoaded = false;
    }
    // An empty input is an empty file, which reads as nothing without a version number.
    if (size != 0 && (readPlain != readLoaded || plain.Records() != loaded.Records())) std::abort();
    if (!readPlain) return 0;

    RecordSet again;
    if (!ReadPlain(plain.Serialize(), again) || again.Records() != plain.Records()) std::abort();
    return 0;
}
