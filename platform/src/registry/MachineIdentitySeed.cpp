#include "MachineIdentitySeed.h"

#include "AsciiRegSz.h"
#include "BootId.h"
#include "HiveSession.h"
#include "KeyName.h"
#include "RegistryClock.h"
#include "platform/boot/BootCounter.h"

#include <cctype>
#include <cstdint>
#include <fstream>
#include <span>
#include <vector>

namespace platform::registry {

namespace {

constexpr const char* kMachineIdFile = "/etc/machine-id";
constexpr std::uint32_t kRegSz = 1;
constexpr std::uint32_t kRegDword = 4;

std::optional<std::string> ReadMachineId() {
    std::ifstream file(kMachineIdFile);
    std::string line;
    if (!file || !std::getline(file, line)) return std::nullopt;
    return line;
}

KeyId ChildOrCreate(HiveSession& session, KeyId parent, std::wstring_view name, std::int64_t now) {
    const KeyName keyName = MakeKeyName(name);
    if (auto child = session.Child(parent, keyName.folded)) return child->id;
    return session.CreateChild(parent, keyName, false, std::nullopt, {}, now);
}

}  // namespace

std::optional<std::string> MachineGuidFromMachineId(std::string_view machineId) {
    while (!machineId.empty() && (machineId.back() == '\n' || machineId.back() == '\r')) machineId.remove_suffix(1);
    if (machineId.size() != 32) return std::nullopt;
    std::string guid;
    for (std::size_t i = 0; i < machineId.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(machineId[i]);
        if (!std::isxdigit(c)) return std::nullopt;
        if (i == 8 || i == 12 || i == 16 || i == 20) guid.push_back('-');
        guid.push_back(static_cast<char>(std::tolower(c)));
    }
    return guid;
}

void SeedMachineIdentity(HiveKind kind, SqliteConnection& connection) {
    if (kind != HiveKind::Machine) return;
    const auto machineId = ReadMachineId();
    if (!machineId) return;
    const auto guid = MachineGuidFromMachineId(*machineId);
    if (!guid) return;

    HiveSession session(&connection, true);
    const std::int64_t now = CurrentFileTime();
    KeyId key = kRootKeyId;
    for (const wchar_t* name : {L"SOFTWARE", L"Microsoft", L"Cryptography"}) key = ChildOrCreate(session, key, name, now);

    session.PutValue(key, MakeKeyName(L"MachineGuid"), kRegSz, AsciiRegSz(*guid));
}

void SeedBootCount(HiveKind kind, SqliteConnection& connection) {
    if (kind != HiveKind::Machine || CurrentBootId().empty()) return;
    HiveSession session(&connection, true);
    const std::int64_t now = CurrentFileTime();
    KeyId key = kRootKeyId;
    std::wstring_view path(kBootCountKey);
    while (!path.empty()) {
        const std::size_t separator = path.find(L'\\');
        key = ChildOrCreate(session, key, path.substr(0, separator), now);
        path = separator == std::wstring_view::npos ? std::wstring_view() : path.substr(separator + 1);
    }
    const std::uint32_t first = 1;
    const auto* count = reinterpret_cast<const std::uint8_t*>(&first);
    session.PutValue(key, MakeKeyName(kBootCountValue), kRegDword, std::vector<std::uint8_t>(count, count + 4));
    session.PutValue(key, MakeKeyName(kBootIdValue), kRegSz, AsciiRegSz(CurrentBootId()));
}

}  // namespace platform::registry
