/*
 * Turns the text of a signer table into a content value. content_from_string has RapidJSON detect
 * the encoding, reads the version and passes each element of "certs" to read_entry, which fills an
 * entry or logs the element and rejects it. A bad element therefore costs only itself, while an
 * exception ends the parse and becomes an error outcome.
 */
#include "cv-av-sig-lib/trust/content_text.h"

#include "Integration/core_log.h"
#include "core_tech/error_report.h"
#include "cv-av-sig-lib/trust/content_hex.h"

#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>

#include <string_view>

namespace ctp::trust {

namespace {

using document = rapidjson::GenericDocument<rapidjson::UTF8<>>;

// The value must be a string. The view points into the document's memory, so it must be copied
// before the document goes away.
std::string_view string_of(const rapidjson::Value& value) {
    return {value.GetString(), value.GetStringLength()};
}

// One "certs" element; false when it is skipped.
bool read_entry(const rapidjson::Value& element, TrustCertEntry& entry) {
    if (!element.IsObject()) {
        CORE_LOG(4, L"unknown cert and/or hash, name: %.*hs, cert_type: %d, hash: %.*hs... continue parsing...", 0,
                 "", 0, 0, "");
        return false;
    }
    // A missing "type" counts as kind 0. One that is not an integer fails the check but is also
    // logged as 0.
    std::int64_t kind = 0;
    bool kind_ok = true;
    if (const auto type = element.FindMember("type"); type != element.MemberEnd()) {
        if (type->value.IsInt64()) kind = type->value.GetInt64();
        else kind_ok = false;
    }
    // The range is checked on 64 bits, before the value is narrowed to 32 bits below.
    kind_ok = kind_ok && kind >= 0 && kind <= 3;

    std::string_view name;
    if (const auto member = element.FindMember("name"); member != element.MemberEnd() && member->value.IsString())
        name = string_of(member->value);

    std::string_view hash;
    bool hash_ok = false;
    if (const auto member = element.FindMember("hash"); member != element.MemberEnd() && member->value.IsString()) {
        hash = string_of(member->value);
        // Lengths count characters: 40, 64 and 96 become digests of 20, 32 and 48 bytes.
        hash_ok = hash.size() == 40 || hash.size() == 64 || hash.size() == 96;
    }

    if (!kind_ok || !hash_ok) {
        CORE_LOG(4, L"unknown cert and/or hash, name: %.*hs, cert_type: %d, hash: %.*hs... continue parsing...",
                 static_cast<int>(name.size()), name.data(), static_cast<int>(kind), static_cast<int>(hash.size()),
                 hash.data());
        return false;
    }
    // The entry is filled only after both checks, so a rejected element leaves it untouched.
    entry.description.assign(name);
    entry.kind = static_cast<std::int32_t>(kind);
    entry.digest = hex_to_bytes(hash);
    return true;
}

}  // namespace

core_tech::v1::outcome<content> content_from_string(std::span<const std::uint8_t> text) noexcept {
    try {
        content result;
        document doc;
        rapidjson::MemoryStream bytes(reinterpret_cast<const char*>(text.data()), text.size());
        // The source encoding is chosen at run time, but the document stores UTF-8, so names and
        // hashes are read the same way for each input encoding.
        rapidjson::AutoUTFInputStream<unsigned, rapidjson::MemoryStream> input(bytes);
        doc.ParseStream<rapidjson::kParseDefaultFlags, rapidjson::AutoUTF<unsigned>>(input);
        // A text that does not parse counts as an empty document.
        if (doc.HasParseError() || !doc.IsObject()) return result;

        if (const auto version = doc.FindMember("version"); version != doc.MemberEnd() && version->value.IsUint64())
            result.version = version->value.GetUint64();

        const auto certs = doc.FindMember("certs");
        // The version read above is kept even when there is no usable list.
        if (certs == doc.MemberEnd() || !certs->value.IsArray()) return result;
        result.entries.reserve(certs->value.Size());
        for (const auto& element : certs->value.GetArray()) {
            TrustCertEntry entry;
            if (read_entry(element, entry)) result.entries.push_back(std::move(entry));
        }
        return result;
    } catch (...) {
        // The function is noexcept, so an exception that got past this point, such as a failed
        // allocation, would end the process.
        return core_tech::v1::make_error_from_exception(std::current_exception(),
                                                        CORE_ERROR_LOCATION(L"trust_content"),
                                                        L"exception in content_from_string()");
    }
}

}  // namespace ctp::trust
