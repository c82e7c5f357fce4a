/*
 * Writes a script's message into the engine log at the level the script gives. Execute finds both
 * attributes, expands their variables in place, turns the level into a number and passes number
 * and text to LogCommand, which checks the range and does the write. A missing attribute or a
 * failed expansion ends the command with false before the message is logged.
 */
#include "XmlUpdater/Commands/LogCommand.h"

#include "XmlUpdater/Engine/Conversions.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"

#include <cstdint>

namespace XMLUpdater::v3 {
namespace {
constexpr const wchar_t* kSource = L"LogCommand";
constexpr const wchar_t* kFunction = L"XMLUpdater::v3::CLogCommand::Execute";
constexpr int kFallbackLevel = 1;
}  // namespace

bool CLogCommand::Execute(AttributeTable& attributes, CSubstitutionManager* substitutor,
                          std::shared_ptr<NTelemetry::NAdHoc::IEventSender>) {
    if (substitutor == nullptr) {
        XMLUPDATER_LOG(1, kSource, kFunction, L"invalid substitutor");
        return false;
    }
    const auto level = attributes.find(L"Level");
    const auto message = attributes.find(L"Message");
    if (level == attributes.end() || message == attributes.end()) {
        XMLUPDATER_LOG(1, kSource, kFunction, L"Unable to read level and/or message attribute of log command");
        return false;
    }
    if (!substitutor->Substitute(level->second) || !substitutor->Substitute(message->second)) {
        XMLUPDATER_LOG(1, kSource, kFunction, L"Unable to substitute variables for the LOG command");
        return false;
    }
    // Text that is not a number and a number out of range end differently: "abc" is reported and
    // the message still goes out at level 1, while "7" parses, reaches LogCommand and fails the
    // command there.
    std::int32_t number = 0;
    if (!TryParseInt(level->second, number)) {
        XMLUPDATER_LOG(1, kSource, kFunction, L"Invalid log level: %s", level->second.c_str());
        number = kFallbackLevel;
    }
    return LogCommand(number, message->second);
}

bool CLogCommand::LogCommand(int level, const std::wstring& message) {
    constexpr const wchar_t* kLogFunction = L"XMLUpdater::v3::CLogCommand::LogCommand";
    if (level < 0 || level > 4) {
        XMLUPDATER_LOG(1, kSource, kLogFunction, L"Invalid log level: %d", level);
        return false;
    }
    XMLUPDATER_LOG(level, kSource, kLogFunction, L"DPX XML Log: %s", message.c_str());
    return true;
}

}  // namespace XMLUpdater::v3
