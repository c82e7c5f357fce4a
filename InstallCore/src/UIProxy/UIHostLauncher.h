#pragma once

#include "InstallCore/src/NamedPipeIPC/PeerIdentity.h"
#include "platform/DesktopUser.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace InstallCore {

// What the UI host is told on its command line.
struct UIHostOptions {
    std::wstring pipeId;
    std::wstring archives;       // "ress": archive names separated by '|'
    std::wstring languages;      // "langs": language folders separated by '|'
    std::wstring workingFolder;  // "cwd"
    bool rightToLeft = false;    // "rtl"
    bool newerBrowser = false;   // "wv2"
    bool devTools = false;       // "devtools"
    bool reskin = false;         // "reskin"
};

// Starts the UI host program as the desktop user and waits for its end. The road is chosen when the launcher is
// made, before the pipe listens, so the pipe can be made for the host's user: with a desktop user known, the host
// runs as that user (groups, gid, uid); without one (root's own desktop), it keeps root's uid but gives up every
// power of root for good. Either way it gets only the desktop's environment and no descriptor but its exit-code
// channel.
class UIHostLauncher {
public:
    static constexpr wchar_t kProgramName[] = L"cv-inst-uihost";

    UIHostLauncher();
    explicit UIHostLauncher(std::optional<platform::DesktopUser> desktopUser);

    // The uid the host will run as.
    std::uint32_t HostUid() const noexcept;
    bool HasDesktopUser() const noexcept { return desktopUser_.has_value(); }

    // The host's argument vector: "/p=<id>", "/ress=<list>", "/langs=<list>", "/cwd=<folder>", then the flags
    // "/rtl", "/wv2", "/devtools", "/reskin" that are set. False (logged) when a value holds a quote: it could not
    // come back whole through the host's command-line text.
    static bool BuildArguments(const UIHostOptions& options, std::vector<std::wstring>& arguments);

    // Opens `folder`/cv-inst-uihost once, checks its signature on that descriptor and runs that descriptor;
    // `onStarted` learns the child before anything waits on it. True with the host's full exit code once it has
    // ended; false (logged) when it could not be started or waited for.
    bool Launch(const std::filesystem::path& folder, const std::vector<std::wstring>& arguments,
                const std::function<void(const PeerIdentity& host)>& onStarted, std::int32_t& exitCode) const;

private:
    std::optional<platform::DesktopUser> desktopUser_;
};

}  // namespace InstallCore
