/*
 * Downloads a file into a cache folder and accepts it once the checks that apply to it have
 * passed. Execute cracks the URL, opens a Cached_object for the folder and name, lets it fetch the
 * body, and checks that body through the folder descriptor the object hands out. Failures inside
 * the try block are mostly thrown, and the handlers at the end turn an exception into a log line
 * and the result false. A failed fetch, signature or digest erases the object's files before the
 * exception leaves that step.
 */
#include "XmlUpdater/Commands/DownloadExCommand.h"

#include "XmlUpdater/Commands/DownloadedFile.h"
#include "XmlUpdater/Engine/FileUtils.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/Engine/Updater.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "core_tech/redaction.h"
#include "platform/text/AsciiText.h"
#include "platform/text/TextEncoding.h"

#include <regex>
#include <stdexcept>
#include <system_error>

namespace XMLUpdater::v3 {
namespace {

constexpr const wchar_t* kSource = L"DownloadExCommand";
constexpr const wchar_t* kExecute = L"XMLUpdater::v3::CDownloadExCommand::Execute";

// A missing attribute and an empty one look alike to the caller, which suits the optional ones:
// Execute treats both as not given.
std::wstring Attribute(const AttributeTable& attributes, const wchar_t* name) {
    const auto found = attributes.find(name);
    return found == attributes.end() ? std::wstring() : found->second;
}

// Returns a reference into the table, valid while the entry stays there; Execute copies it at
// once. The invalid_argument it throws is a logic_error, so a missing attribute ends in the first
// handler.
const std::wstring& Required(const AttributeTable& attributes, const wchar_t* name) {
    const auto found = attributes.find(name);
    if (found == attributes.end()) {
        throw std::invalid_argument("Required parameter '" + platform::WideToUtf8(name) + "' is missing");
    }
    return found->second;
}

std::wstring Lower(std::wstring text) {
    platform::FoldAsciiInPlace(text);
    return text;
}

}  // namespace

bool CDownloadExCommand::NeedsSignatureCheck(const std::wstring& name) {
    // Built once, on the first call, since compiling an expression is costly. regex_match needs
    // the whole name to fit: "Setup.CAB" passes, "a.exe1" and "a.exe.txt" do not.
    static const std::wregex kExecutableOrCabinet(LR"(.*\.(exe|cab)$)", std::regex::ECMAScript | std::regex::icase);
    return std::regex_match(name, kExecutableOrCabinet);
}

bool CDownloadExCommand::Execute(AttributeTable& attributes, CSubstitutionManager* substitutor,
                                 std::shared_ptr<NTelemetry::NAdHoc::IEventSender>) {
    if (substitutor == nullptr) {
        XMLUPDATER_LOG(1, kSource, kExecute, L"invalid substitutor");
        return false;
    }
    for (auto& [name, value] : attributes) substitutor->Substitute(value);

    // Declared outside the try block so that the handlers can release it before they write their
    // log line.
    std::unique_ptr<Cached_object> object;
    try {
        const std::wstring location = Required(attributes, L"Location");
        const std::wstring destDir = Required(attributes, L"DestDir");
        if (!CheckCommandPath(kSource, kExecute, L"DestDir", destDir)) return false;
        std::wstring destFile = Attribute(attributes, L"DestFile");
        const std::wstring md5 = Attribute(attributes, L"MD5");
        XMLUPDATER_LOG(0, kSource, kExecute,
                       L"DownloadExCommand: Start to download location: %s, dest_dir: %s, dest_file: %s, "
                       L"md5_from_xml: %s, id :%s, extra: %s, pipename_from_xml: %s",
                       core_tech::v1::loggable_url(location).c_str(), destDir.c_str(), destFile.c_str(), md5.c_str(),
                       Attribute(attributes, L"id").c_str(), Attribute(attributes, L"extra").c_str(),
                       Attribute(attributes, L"ProgressPipeName").c_str());
        // No host of this system offers the extended progress sink, so the progress goes nowhere.
        const UrlParts url = UrlParts::Crack(location);
        // Refused before the cache folder or its metadata is touched.
        if (url.scheme != UrlParts::kSchemeHttps) {
            throw std::runtime_error("Refused " + platform::WideToUtf8(core_tech::v1::loggable_url(location)) +
                                     ": only https URLs are fetched");
        }
        // The fallback name must be settled before the object is opened, because the same name
        // decides on the signature check below.
        if (destFile.empty()) destFile = url.name;
        // The body is kept under the name it is checked by, so a chosen name cannot dodge the checks.
        object = cache_.open(url, destDir, destFile);
        try {
            object->fetch([](std::int64_t, std::uint64_t, std::uint32_t) {}, engine_.StopFlag());
        } catch (...) {
            object->EraseFiles();
            // Rethrown unchanged, so the handlers below can still tell a system error from another
            // runtime error.
            throw;
        }
        XMLUPDATER_LOG(0, kSource, kExecute, L"DownloadExCommand: succeeded to dest_dir: %s, dest_file: %s",
                       destDir.c_str(), destFile.c_str());
        const std::wstring path = object->BodyPath();
        // Borrows the folder descriptor from `object`, so `object` must live until the last check
        // on `file` is done.
        const DownloadedFile file(object->FolderFd(), object->BodyName(), path);
        if (NeedsSignatureCheck(destFile)) {
            XMLUPDATER_LOG(0, kSource, kExecute, L"DownloadExCommand: Verify Signature: %s", path.c_str());
            if (!file.IsTrusted()) {
                object->EraseFiles();
                throw std::runtime_error("Failed to validate Corvane signature on '" + platform::WideToUtf8(path) +
                                         "'; file was deleted");
            }
            XMLUPDATER_LOG(0, kSource, kExecute, L"DownloadExCommand: Verified Signature: %s", path.c_str());
        }
        if (!md5.empty()) {
            // Md5 gives an empty text when the body cannot be read, and that counts as a mismatch.
            // The whole digest is compared, with case folded on both sides.
            const std::wstring computed = file.Md5();
            if (computed.empty() || Lower(computed) != Lower(md5)) {
                object->EraseFiles();
                throw std::runtime_error("MD5 of '" + platform::WideToUtf8(path) + "' is " +
                                         platform::WideToUtf8(computed) + ", not " + platform::WideToUtf8(md5) +
                                         "; file was deleted");
            }
            XMLUPDATER_LOG(0, kSource, kExecute, L"DownloadExCommand: Verified MD5: %s", computed.c_str());
        }
        object.reset();
        return true;
    } catch (const std::logic_error& error) {
        object.reset();
        XMLUPDATER_LOG(0, kSource, kExecute, L"Logic error: %hs", error.what());
    } catch (const std::system_error& error) {
        // This handler has to stand before the one for runtime_error, the base class of
        // system_error, which would otherwise catch these errors and leave their code out of the
        // log.
        object.reset();
        XMLUPDATER_LOG(1, kSource, kExecute, L"System error: (%d) %hs", error.code().value(), error.what());
    } catch (const std::runtime_error& error) {
        object.reset();
        XMLUPDATER_LOG(1, kSource, kExecute, L"Runtime error: %hs", error.what());
    } catch (const std::exception& error) {
        object.reset();
        XMLUPDATER_LOG(0, kSource, kExecute, L"Unknown error: %hs", error.what());
    } catch (...) {
        object.reset();
        XMLUPDATER_LOG(0, kSource, kExecute, L"Unexpected error of unknown type");
    }
    return false;
}

}  // namespace XMLUpdater::v3
