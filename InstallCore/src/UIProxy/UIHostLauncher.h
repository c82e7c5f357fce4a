#pragma once

#include "InstallCore/src/NamedPipeIPC/PeerIdentity.h"
#include "platform/processlist/DesktopUser.h"
#include "platform/processlist/HostAccount.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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

// Starts the UI host program and waits for its end. Its user is chosen when the launcher is made, before the pipe
// listens, so the pipe can be made for that user: with a desktop user known, the host runs as that user (groups,
// gid, uid); without one (root's own desktop, a console, CI), as an account of its own that holds nothing of root's:
// the account the machine setting names, else a transient uid (platform/processlist/HostAccount.h), with no
// supplementary groups and a fresh private home that is removed after the run. Such a host reaches the display through
// a copy of root's X cookie in its home and a compositor connection made here (WAYLAND_SOCKET). Either way the host
// gets only the desktop's environment, /dev/null as its standard streams and no descriptor of ours but its exit-code
// channel (and the compositor connection).
class UIHostLauncher {
public:
    static constexpr wchar_t kProgramName[] = L"cv-inst-uihost";
    // HKLM (64-bit view): the account the host runs as when no desktop user is known (a login name or a uid;
    // never root). Absent or empty: a transient uid.
    static constexpr const wchar_t* kSettingKey = L"SOFTWARE\\Corvane\\QDX\\UIHost";
    static constexpr const wchar_t* kAccountValue = L"Account";
    // HostUid() when no user could be chosen: no process can hold it, so nothing is admitted.
    static constexpr std::uint32_t kNoUser = 0xFFFFFFFFu;

    UIHostLauncher();
    explicit UIHostLauncher(std::optional<platform::DesktopUser> desktopUser);
    ~UIHostLauncher();
    UIHostLauncher(const UIHostLauncher&) = delete;
    UIHostLauncher& operator=(const UIHostLauncher&) = delete;

    // The uid the host will run as.
    std::uint32_t HostUid() const noexcept;
    bool HasDesktopUser() const noexcept { return desktopUser_.has_value(); }
    // The host's own account; null with a desktop user or without root.
    const platform::HostAccount* Account() const noexcept { return account_.get(); }

    // The host's argument vector: "/p=<id>", "/ress=<list>", "/langs=<list>", "/cwd=<folder>", then the flags
    // "/rtl", "/wv2", "/devtools", "/reskin" that are set. A value may hold any character (quotes, blanks,
    // backslashes): the host's command-line text is the join of this vector, and its split gives the vector back.
    static std::vector<std::wstring> BuildArguments(const UIHostOptions& options);

    // Opens `folder`/cv-inst-uihost once, checks it on that descriptor as FileLocker does (who may change it, its
    // signature) and runs that descriptor;
    // `onStarted` learns the child before anything waits on it. True with the host's full exit code once it has
    // ended; false (logged) when it could not be started or waited for. The host's own account ends with the run:
    // its processes are ended and its home removed.
    bool Launch(const std::filesystem::path& folder, const std::vector<std::wstring>& arguments,
                const std::function<void(const PeerIdentity& host)>& onStarted, std::int32_t& exitCode);

private:
    bool PrepareAccount(platform::ProcessOptions& options, platform::UniqueFd& compositor);
    void EndAccount();

    std::optional<platform::DesktopUser> desktopUser_;
    std::unique_ptr<platform::HostAccount> account_;
    bool needsAccount_ = false;  // root without a desktop user: the host must not keep root's uid
};

}  // namespace InstallCore
