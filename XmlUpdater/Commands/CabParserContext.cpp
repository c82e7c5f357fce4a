#include "XmlUpdater/Commands/CabParserContext.h"

#include "XmlUpdater/Commands/CabEntryName.h"
#include "XmlUpdater/Engine/FileUtils.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "core_tech/cabinet.h"
#include "core_tech/cabinet_decode_thread.h"
#include "core_tech/cabinet_decoder.h"
#include "core_tech/cabinet_folder_sink.h"
#include "platform/text/TextEncoding.h"

#include <span>
#include <string>
#include <vector>

namespace XMLUpdater::v3::NCab {
namespace {

namespace ct = core_tech::v1;

constexpr const wchar_t* kSource = L"CabParserContext";
constexpr const wchar_t* kParse = L"XMLUpdater::v3::NCab::CCabParserContext::Parse";

std::wstring Wide(const char* text) { return platform::Utf8ToWide(text); }

}  // namespace

bool CCabParserContext::Parse(std::span<const std::uint8_t> cabinet, int destinationFd,
                              const std::wstring& cabinetPath) {
    error_ = kFdiErrorNone;
    const ct::cabinet_api& api = ct::get_cabinet_api();
    if (cabinet.empty() || destinationFd < 0 || api.create == nullptr || api.destroy == nullptr) {
        error_ = kFdiErrorInvalidParameter;
        XMLUPDATER_LOG(1, kSource, kParse, L"Parsing CAB file: invalid parameter");
        return false;
    }
    auto failed = [&](int error) {
        error_ = error;
        XMLUPDATER_LOG(1, kSource, kParse, L"FDICopy failed: %s, error: %d", cabinetPath.c_str(), error_);
        return false;
    };
    ct::cabinet_decoder decoder;
    const int opened = decoder.open(api, ct::cabinet_source::from_memory(cabinet));
    if (opened == ct::cabinet_decoder::not_created) {
        error_ = kFdiErrorAllocFail;
        XMLUPDATER_LOG(1, kSource, kParse, L"FDICreate failed: %s, error: %d", cabinetPath.c_str(), error_);
        return false;
    }
    if (opened != kFdiErrorNone) return failed(opened);
    // Only a cabinet that stands alone: the first of a set and continued neither from nor into another.
    if (decoder.set_index() != 0) return failed(kFdiErrorUserAbort);
    // Every name is checked before anything is written, so a refused one leaves the destination untouched.
    const std::vector<ct::cabinet_file>& files = decoder.files();
    std::vector<std::vector<std::string>> places;
    places.reserve(files.size());
    for (const ct::cabinet_file& file : files) {
        std::vector<std::string> components;
        if (!SplitEntryName(file.stored_name, components)) {
            XMLUPDATER_LOG(1, kSource, kParse, L"Refusing cabinet entry %s: it would land outside the destination",
                           Wide(file.stored_name).c_str());
            return failed(kFdiErrorUserAbort);
        }
        places.push_back(std::move(components));
    }

    // Files become durable together; the ones written before a failure stay.
    platform::AtomicFileOptions options;
    options.refuseReadOnlyTarget = true;
    ct::cabinet_folder_sink sink(destinationFd, options);
    auto createFailed = [&](std::size_t index, const std::error_code& why) {
        XMLUPDATER_LOG(1, kSource, kParse, L"CreateFile failed: %s, error: %d", Wide(files[index].stored_name).c_str(),
                       static_cast<int>(Win32ErrorFromErrno(why.value())));
    };
    // The entry index of each file handed to the sink: a target refused when the file takes its name (a
    // read-only file or a folder there) is skipped as one refused at its creation would be.
    std::vector<std::size_t> handed;
    handed.reserve(files.size());
    auto reportRefused = [&] {
        for (const auto& refusal : sink.take_refused()) createFailed(handed[refusal.added], refusal.error);
    };
    // The next files decode while one is written; without the thread they decode here, in turn.
    ct::cabinet_decode_thread decoding(decoder, cabinet);
    decoding.start();
    std::error_code error;
    for (std::size_t index = 0; index < files.size(); ++index) {
        options.mode = (files[index].attributes & ct::cabinet_attribute_executable) != 0 ? 0755 : 0644;
        if (!sink.begin(places[index], options, error)) {
            createFailed(index, error);
            decoding.skip(index);
            continue;
        }
        const int result = decoding.extract(index, sink);
        if (result == kFdiErrorNone) handed.push_back(index);
        if (result != kFdiErrorNone || !sink.finish(error)) {
            std::error_code ignored;
            sink.commit(ignored);
            reportRefused();
            return failed(result != kFdiErrorNone ? result : kFdiErrorTargetFile);
        }
        reportRefused();
    }
    const bool committed = sink.commit(error);
    reportRefused();
    if (!committed) return failed(kFdiErrorTargetFile);
    return true;
}

}  // namespace XMLUpdater::v3::NCab
