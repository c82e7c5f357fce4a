/*
 * Holds typed records in a sorted map and converts them to and from an encrypted stream. Saving
 * serialises the map to a version number and a run of key, kind and value, then encrypts it;
 * loading decrypts and parses in the reverse order. Loaded records are added to those already held
 * and do not count as a change. changed_ is raised by the modifying methods and lowered by a
 * successful Save(), which lets the owner skip needless writes.
 */
#include "XmlUpdater/WebCache/RecordSet.h"

#include "XmlUpdater/WebCache/cryptolib_buf.h"
#include "core_tech/crypto.h"
#include "platform/text/TextEncoding.h"

#include <cwctype>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace SKVS_DAD {
namespace {

constexpr std::size_t kReadStep = 512;
constexpr const char* kTypeMismatch = "Type mismatch on get value (type is string)";

// The end of the records: the reading stops there and keeps what it has.
struct QuietEnd {};

// Writes the length in bytes, a space, then each UTF-16 unit low byte first, whatever the host's
// byte order: "ab" becomes "4 " followed by 61 00 62 00.
void WriteText(std::ostream& out, const std::wstring& text) {
    const std::u16string units = platform::WideToUtf16(text);
    out << units.size() * 2 << ' ';
    for (char16_t unit : units) {
        out.put(static_cast<char>(unit & 0xFF));
        out.put(static_cast<char>(unit >> 8));
    }
}

std::wstring ReadText(std::istream& in) {
    std::uint64_t length = 0;
    if (!(in >> length)) throw QuietEnd{};
    // An odd length is reported as an error, whereas a missing, oversized or cut-off text just
    // ends the reading.
    if (length % 2 != 0) throw std::runtime_error("String length in bytes is not a multiple of character size");
    // Checked before the buffer is allocated, so a corrupt length cannot claim a huge amount of
    // memory.
    if (length > RecordSet::kMaxBufferSize) throw QuietEnd{};
    // Skips exactly the one space after the length. The text bytes may look like whitespace
    // themselves, so skipping more would lose data.
    in.get();
    std::string bytes(static_cast<std::size_t>(length), '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(length))) throw QuietEnd{};
    std::u16string units(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        // The casts to unsigned char prevent sign extension: as a negative char, E9 would set all
        // the upper bits instead of giving 00E9.
        units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                         static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    }
    return platform::Utf16ToWide(units);
}

}  // namespace

// Orders keys by UTF-16 units, which also fixes their order in the file. Where wchar_t has 32 bits
// the result can differ from a plain comparison: U+1F600 starts with the unit D83D and so sorts
// before U+FFFD.
bool Utf16KeyLess::operator()(const std::wstring& left, const std::wstring& right) const {
    return platform::WideToUtf16(left) < platform::WideToUtf16(right);
}

void RecordSet::SetText(const std::wstring& key, const std::wstring& text) {
    for (wchar_t c : key) {
        if (std::iswspace(static_cast<wint_t>(c))) throw std::runtime_error("Key cannot contain whitespace character(s)");
    }
    const auto found = records_.find(key);
    if (found == records_.end()) {
        records_.emplace(key, text);
        changed_ = true;
        return;
    }
    auto* current = std::get_if<std::wstring>(&found->second);
    if (current == nullptr) throw std::runtime_error(kTypeMismatch);
    // Storing the same text again is no change and causes no rewrite of the file.
    if (*current == text) return;
    *current = text;
    changed_ = true;
}

std::wstring RecordSet::GetText(const std::wstring& key) const {
    const auto found = records_.find(key);
    // A missing key and a stored empty text look the same to the caller; a record of another kind
    // throws instead.
    if (found == records_.end()) return {};
    const auto* text = std::get_if<std::wstring>(&found->second);
    if (text == nullptr) throw std::runtime_error(kTypeMismatch);
    return *text;
}

// Unlike SetText, this replaces a record of any kind, does not check the key for whitespace and
// marks a change even when the value is equal.
void RecordSet::Put(const std::wstring& key, RecordValue value) {
    records_[key] = std::move(value);
    changed_ = true;
}

void RecordSet::Clear() {
    if (!records_.empty()) changed_ = true;
    records_.clear();
}

std::string RecordSet::Serialize() const {
    std::ostringstream out;
    out << kVersion << ' ';
    for (const auto& [key, value] : records_) {
        WriteText(out, key);
        out << ' ';
        if (const auto* text = std::get_if<std::wstring>(&value)) {
            out << "string ";
            WriteText(out, *text);
        } else if (const auto* number = std::get_if<std::uint64_t>(&value)) {
            // The closing space keeps the number apart from the next key's length: without it, 7
            // followed by length 4 would read back as 74. Text needs none because its length says
            // where it ends.
            out << "uint64 " << *number << ' ';
        } else {
            out << "empty ";
        }
    }
    return out.str();
}

void RecordSet::Deserialize(const std::string& plaintext) {
    std::istringstream in(plaintext);
    std::uint64_t version = 0;
    const bool read = static_cast<bool>(in >> version);
    // Empty text, or a number with nothing after it, holds no records and is accepted before the
    // version is checked. A saved empty set still has a space after the version, so it goes
    // through the check.
    if (in.eof()) return;
    if (!read || version != kVersion) {
        throw std::runtime_error("Serialization version number incorrect (possible i/o error or corrupt file)");
    }
    try {
        // After a final number or empty record a space is left over, so this test does not see the
        // end. ReadText then finds no length, and its QuietEnd finishes the loop as normal.
        while (in.peek() != std::char_traits<char>::eof()) {
            const std::wstring key = ReadText(in);
            std::string kind;
            in >> kind;
            RecordValue value;
            if (kind == "string") {
                value = ReadText(in);
            } else if (kind == "uint64") {
                std::uint64_t number = 0;
                if (!(in >> number)) throw QuietEnd{};
                value = number;
            } else if (kind != "empty") {
                throw QuietEnd{};  // an unknown kind
            }
            // A record is stored only once it has been read completely, so a cut-off file keeps
            // the records before the cut. If a key occurs twice, the later one wins.
            records_[key] = std::move(value);
        }
    } catch (const QuietEnd&) {
    }
}

void RecordSet::Load(const XMLUpdater::v3::MetadataKey& material, std::istream& input) {
    std::vector<std::uint8_t> cipher;
    for (;;) {
        // Tested before the buffer grows, so it never exceeds the limit.
        if (cipher.size() + kReadStep > kMaxBufferSize) throw std::runtime_error("Input is too big");
        const std::size_t had = cipher.size();
        cipher.resize(had + kReadStep);
        input.read(reinterpret_cast<char*>(cipher.data() + had), static_cast<std::streamsize>(kReadStep));
        // Trims the step to what was really read: 700 bytes arrive as 512 and 188. A length that
        // is a multiple of 512 takes one more read, which gets nothing and ends the loop.
        cipher.resize(had + static_cast<std::size_t>(input.gcount()));
        if (!input) break;
    }
    // Empty input stands for no records and is not passed to the decryption.
    if (cipher.empty()) return;
    auto plain = core_tech::v1::crypto::decrypt(core_tech::v1::crypto::algorithm_aes, material.key.data(),
                                                material.key.size(), material.iv.data(), material.iv.size(),
                                                cipher.data(), cipher.size());
    if (!plain) throw std::runtime_error("serialization::decrypt() failed");
    const std::string& text = plain.value();
    internal::cryptolib_buf buffer(std::vector<std::uint8_t>(text.begin(), text.end()));
    std::istream stream(&buffer);
    std::string plaintext((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    Deserialize(plaintext);
}

void RecordSet::Save(const XMLUpdater::v3::MetadataKey& material, std::ostream& output) {
    internal::cryptolib_buf buffer;
    {
        std::ostream stream(&buffer);
        stream << Serialize();
    }
    const std::vector<std::uint8_t>& plain = buffer.bytes();
    auto cipher = core_tech::v1::crypto::encrypt(core_tech::v1::crypto::algorithm_aes, material.key.data(),
                                                 material.key.size(), material.iv.data(), material.iv.size(),
                                                 plain.data(), plain.size());
    if (!cipher) throw std::runtime_error("serialization::encrypt() failed");
    output.write(cipher.value().data(), static_cast<std::streamsize>(cipher.value().size()));
    if (!output) throw std::runtime_error("Failed to write encrypted data to stream");
    // Reached only when encryption and output have both succeeded; after a throw above, the
    // records still count as changed.
    changed_ = false;
}

}  // namespace SKVS_DAD
