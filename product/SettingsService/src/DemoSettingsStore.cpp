/*
 * Keeps settings in memory and mirrors them in one binary file in a folder it holds open. Open
 * loads and checks the file; afterwards reads are answered from the map, and each change rewrites
 * the whole file before the map takes it over. One mutex covers both the map and the writing, so
 * changes happen one after another and a read waits for a save in progress.
 */
#include "product/SettingsService/src/DemoSettingsStore.h"

#include "platform/com/FolderFile.h"
#include "platform/core/UniqueFd.h"
#include "platform/filesystem/AtomicFile.h"
#include "platform/text/TextEncoding.h"

#include <cstring>
#include <utility>

namespace QdxDemo {
namespace {

constexpr char kMagic[8] = {'Q', 'D', 'X', 'S', 'E', 'T', '1', '\n'};

// Writes the lowest byte first whatever the machine's own order: 0x01020304 becomes 04 03 02 01.
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

bool GetU32(const std::vector<std::uint8_t>& in, std::size_t& at, std::uint32_t& value) {
    // Relies on at never being past the end, or the unsigned subtraction would wrap. On failure
    // the position stays put.
    if (in.size() - at < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) value |= std::uint32_t{in[at + i]} << (8 * i);
    at += 4;
    return true;
}

bool GetBytes(const std::vector<std::uint8_t>& in, std::size_t& at, std::vector<std::uint8_t>& bytes) {
    std::uint32_t size = 0;
    // The length comes from the file, so it is checked against the bytes left before anything is
    // copied or allocated.
    if (!GetU32(in, at, size) || in.size() - at < size) return false;
    bytes.assign(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
    return true;
}

}  // namespace

// A setting takes 12 bytes plus its UTF-8 name and its value. One setting named "ab" with an
// eight-byte value makes a file of 8 + 4 + 12 + 2 + 8 = 34 bytes. The map's order makes equal
// settings encode to equal bytes.
std::vector<std::uint8_t> DemoSettingsStore::Encode(const std::map<std::wstring, StoredSetting>& settings) {
    std::vector<std::uint8_t> out(kMagic, kMagic + sizeof(kMagic));
    PutU32(out, static_cast<std::uint32_t>(settings.size()));
    for (const auto& [name, value] : settings) {
        const std::string utf8 = platform::WideToUtf8(name);
        PutU32(out, value.kind);
        PutU32(out, static_cast<std::uint32_t>(utf8.size()));
        out.insert(out.end(), utf8.begin(), utf8.end());
        PutU32(out, static_cast<std::uint32_t>(value.bytes.size()));
        out.insert(out.end(), value.bytes.begin(), value.bytes.end());
    }
    return out;
}

// The map may be partly filled when this returns false, so the caller must discard it.
bool DemoSettingsStore::Decode(const std::vector<std::uint8_t>& content, std::map<std::wstring, StoredSetting>& settings) {
    settings.clear();
    if (content.size() < sizeof(kMagic) || std::memcmp(content.data(), kMagic, sizeof(kMagic)) != 0) return false;
    std::size_t at = sizeof(kMagic);
    std::uint32_t count = 0;
    if (!GetU32(content, at, count)) return false;
    // The count is not used to reserve memory; one that is too large simply fails at the first
    // read past the end.
    for (std::uint32_t i = 0; i < count; ++i) {
        StoredSetting value;
        std::vector<std::uint8_t> name;
        if (!GetU32(content, at, value.kind) || !GetBytes(content, at, name) || !GetBytes(content, at, value.bytes)) {
            return false;
        }
        // If a name occurs twice, the later entry wins.
        settings[platform::Utf8ToWide(std::string(name.begin(), name.end()))] = std::move(value);
    }
    // Leftover bytes after the last setting also make the file invalid.
    return at == content.size();
}

std::unique_ptr<DemoSettingsStore> DemoSettingsStore::Open(platform::UniqueFd folder, std::error_code& error) {
    std::unique_ptr<DemoSettingsStore> store(new DemoSettingsStore(std::move(folder)));
    std::vector<std::uint8_t> content;
    if (!platform::ReadFileInFolder(store->folder_.Get(), kFileName, kMaxFileBytes, content, error)) {
        // A missing file is a normal first start and gives an empty store; any other read error
        // stops the opening.
        if (error != std::errc::no_such_file_or_directory) return nullptr;
        error.clear();
        return store;
    }
    if (!Decode(content, store->settings_)) {
        // Damaged content is refused: starting empty instead would let the next change overwrite
        // the file.
        error = std::make_error_code(std::errc::invalid_argument);
        return nullptr;
    }
    return store;
}

std::optional<StoredSetting> DemoSettingsStore::Get(const std::wstring& name) const {
    std::scoped_lock lock(mutex_);
    auto found = settings_.find(name);
    if (found == settings_.end()) return std::nullopt;
    return found->second;
}

// Writes the map it is given, not the current one, and expects the caller to hold the mutex. The
// commit is reached only after a complete write.
bool DemoSettingsStore::Save(const std::map<std::wstring, StoredSetting>& settings, std::error_code& error) const {
    platform::AtomicFileOptions options;
    options.mode = 0600;  // settings may hold secrets: root only
    platform::AtomicFile file = platform::AtomicFile::Begin(folder_.Get(), kFileName, options, error);
    if (!file.IsOpen()) return false;
    const std::vector<std::uint8_t> content = Encode(settings);
    return file.Write(content.data(), content.size(), error) && file.Commit(error);
}

bool DemoSettingsStore::Set(const std::wstring& name, StoredSetting value, std::error_code& error) {
    std::scoped_lock lock(mutex_);
    // The change is made on a copy, so a failed save leaves memory as it was before.
    auto next = settings_;
    next[name] = std::move(value);
    if (!Save(next, error)) return false;
    settings_ = std::move(next);
    return true;
}

bool DemoSettingsStore::Remove(const std::wstring& name, std::error_code& error) {
    std::scoped_lock lock(mutex_);
    if (settings_.count(name) == 0) {
        // SetSetting turns this error code into its not-found answer; nothing is written in this
        // case.
        error = std::make_error_code(std::errc::no_such_file_or_directory);
        return false;
    }
    auto next = settings_;
    next.erase(name);
    if (!Save(next, error)) return false;
    settings_ = std::move(next);
    return true;
}

// Returns a copy taken under the mutex, so the caller can walk it while settings change.
std::map<std::wstring, StoredSetting> DemoSettingsStore::All() const {
    std::scoped_lock lock(mutex_);
    return settings_;
}

}  // namespace QdxDemo
