/*
 * Fetches a URL taken from the attributes and stores the decoded reply in a script variable.
 * Execute expands both attributes, writes the fallback text, downloads with the engine's proxy
 * settings, stop flag and time-outs, and replaces the fallback only after DecodeUtf8 has accepted
 * the reply. Only a missing substitutor, a missing attribute or a failed expansion makes the
 * command return false.
 */
#include "XmlUpdater/Commands/WebApiCommand.h"

#include "XmlUpdater/Download/HttpsDownloadFile.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/Engine/Updater.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "platform/text/TextEncoding.h"

#include <algorithm>
#include <stdexcept>

namespace XMLUpdater::v3 {
namespace {

constexpr const wchar_t* kSource = L"WebApiCommand";
constexpr const wchar_t* kExecute = L"XMLUpdater::v3::CWebApiCommand::Execute";

// Strict UTF-8 to wide text: an ill-formed sequence (also an overlong form, a surrogate or a value above U+10FFFF)
// throws instead of being replaced.
std::wstring DecodeUtf8(const std::uint8_t* bytes, std::size_t size) {
    std::wstring text;
    for (std::size_t at = 0; at < size;) {
        const std::uint8_t lead = bytes[at];
        int extra = 0;
        char32_t value = 0;
        // The smallest value that needs this sequence length. C0 80 decodes to 0, which is below
        // 0x80, so it is refused as overlong.
        char32_t minimum = 0;
        if (lead < 0x80) {
            value = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            value = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            value = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            value = lead & 0x07;
            minimum = 0x10000;
        } else {
            throw std::range_error("invalid UTF-8 lead byte");
        }
        // The last byte of the sequence is at `at + extra` and must lie inside the buffer. With
        // size 3, a three-byte lead at index 1 would need index 3 and is refused before any read
        // past the end.
        if (at + static_cast<std::size_t>(extra) >= size) throw std::range_error("truncated UTF-8 sequence");
        for (int i = 1; i <= extra; ++i) {
            const std::uint8_t next = bytes[at + static_cast<std::size_t>(i)];
            if ((next & 0xC0) != 0x80) throw std::range_error("invalid UTF-8 continuation byte");
            // Each continuation byte adds six bits. E2 82 AC starts as 0x2, becomes 0x82 and ends
            // as 0x20AC.
            value = (value << 6) | (next & 0x3F);
        }
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            throw std::range_error("invalid UTF-8 code point");
        }
        // One wide character takes the whole code point, with no surrogate pairs, so this relies
        // on a 32-bit wchar_t.
        text.push_back(static_cast<wchar_t>(value));
        at += static_cast<std::size_t>(extra) + 1;
    }
    return text;
}

}  // namespace

bool CWebApiCommand::Execute(AttributeTable& attributes, CSubstitutionManager* substitutor,
                             std::shared_ptr<NTelemetry::NAdHoc::IEventSender>) {
    if (substitutor == nullptr) {
        XMLUPDATER_LOG(1, kSource, kExecute, L"invalid substitutor");
        return false;
    }
    const auto request = attributes.find(L"Req");
    const auto response = attributes.find(L"Resp");
    if (request == attributes.end() || response == attributes.end()) {
        XMLUPDATER_LOG(1, kSource, kExecute, L"Unable to read Req and/or Resp attribute of WEBSAPI command");
        return false;
    }
    if (!substitutor->Substitute(request->second) || !substitutor->Substitute(response->second)) {
        XMLUPDATER_LOG(1, kSource, kExecute, L"Unable to get substitute WEBAPI variables");
        return false;
    }
    // Set before the download, so an empty reply or a decoding error leaves this text in place and
    // not a value from an earlier command.
    substitutor->SetVariable(response->second, kUnknown);
    const ProxySettings& settings = engine_.GetProxySettings();
    const std::vector<std::uint8_t> body = NHttp::NDownloadFile::From(
        request->second, settings.inUse ? &settings : nullptr, engine_.StopFlag(), engine_.GetTimeouts(),
        TransferKind::Reply);
    if (!body.empty()) {
        try {
            // Without a NUL, `end` is the end of the body and all of it is decoded. A body that
            // starts with NUL gives size 0 and sets the variable to an empty text, not to the
            // fallback.
            const auto end = std::find(body.begin(), body.end(), std::uint8_t{0});
            substitutor->SetVariable(response->second,
                                     DecodeUtf8(body.data(), static_cast<std::size_t>(end - body.begin())));
        } catch (...) {
            XMLUPDATER_LOG(3, kSource, kExecute, L"Unknown error during WEBAPI execution");
        }
    }
    return true;
}

}  // namespace XMLUpdater::v3
