#pragma once

#include "InstallCore/src/NamedPipeIPC/PeerIdentity.h"
#include "platform/processlist/DesktopUser.h"
#include "platform/process/HostNamespace.h"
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
// supplementary groups. Either way a root launcher gives the host a fresh private place of its own, removed after
// the run: the home of the host's own account, or for the desktop user a folder beside those homes (the user keeps
// the home folder of the user's account). There the host finds its temporary folder (TMPDIR), so nothing it leaves
// outlives the run, and a copy of root's X cookie for the display: always for the host's own account, for the
// desktop user when root's environment names an X authority file (one only root may read would end the host's
// browser). An account's host reaches a Wayland compositor through a connection made here (WAYLAND_SOCKET). The host
// gets only the desktop's environment, /dev/null as its standard streams and no descriptor of ours but its exit-code
// channel (and the compositor connection). A transient uid's host and its programs run in a file system view of their
// own (platform/process/HostNamespace.h): read-only but for the home and private temporary folders that vanish with
// the run, so that no file of the uid outlives it.
//
// While the host runs, StartAsHostUser starts other programs for its window (the page's "installed programs") as the
// user that holds the display, never as root: a program on that display is within reach of every client of it.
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
    // The uid, group and groups the host will run as (an account of its own gets no groups but its own).
    platform::ProcessCredentials HostCredentials() const;
    bool HasDesktopUser() const noexcept { return desktopUser_.has_value(); }
    // The host's own account; null with a desktop user or without root.
    const platform::HostAccount* Account() const noexcept { return needsAccount_ ? account_.get() : nullptr; }
    // Why the host was not started (its user, its place, its program), as one sentence for the log and the console;
    // empty when nothing was refused.
    const std::string& Refusal() const noexcept { return refusal_; }
    // How the host that ran failed, as one sentence for the log and the console: the signal that ended it or its
    // exit code. Empty when it ended with 0, was ended because the installer was told to stop, or never ran.
    const std::string& Failure() const noexcept { return failure_; }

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

    // Starts `program` (an absolute path) with `options`' arguments, without waiting, as the user that holds the
    // display of the running host: the desktop user (with the desktop's environment), else the host's own account
    // in the host's home, with the host's environment. This process's environment and standard streams are not
    // passed on. Without root, as this process's own user. Root with no host running starts nothing: an invalid
    // process with `refusal` set. `uid` is the user it runs as. A program of a transient account ends with the host,
    // and the kernel kills it and all it started when this process ends, however it ends (ProcessOptions'
    // endsWithThisProcess and ownProcessNamespace).
    static platform::Process StartAsHostUser(const std::filesystem::path& program, platform::ProcessOptions options,
                                             std::uint32_t& uid, std::string& refusal, std::error_code& error);

private:
    bool Prepare(platform::ProcessOptions& options, platform::UniqueFd& compositor);
    bool PrepareAccount(platform::ProcessOptions& options, platform::UniqueFd& compositor);
    bool PrepareDesktopPlace(platform::ProcessOptions& options);
    bool CopyXCookie(std::vector<std::pair<std::string, std::string>>& environment);
    bool FinishPlace(std::vector<std::pair<std::string, std::string>>& environment);
    platform::Process StartProgram(const std::filesystem::path& program, platform::ProcessOptions options,
                                   std::uint32_t& uid, std::error_code& error) const;
    bool MakeNamespace(const std::filesystem::path& folder);
    void EndAccount();

    std::optional<platform::DesktopUser> desktopUser_;
    // The host's own account, or for the desktop user the place made for the run (same home folder kind).
    std::unique_ptr<platform::HostAccount> account_;
    bool needsAccount_ = false;  // root without a desktop user: the host must not keep root's uid
    std::string refusal_;
    std::string failure_;
    // What a program started for the host's window gets: the host's environment without its temporary folder (for
    // the desktop user, whose programs may outlive the run) and without the compositor connection (each its own).
    std::vector<std::pair<std::string, std::string>> programEnvironment_;
    bool waylandConnection_ = false;
    std::unique_ptr<platform::HostNamespace> namespace_;  // a transient uid's file system view, for the run
};

}  // namespace InstallCore
