#pragma once

#include "platform/core/UniqueFd.h"
#include "platform/processlist/AccountIds.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// The account a root program runs a helper as when no desktop user is known, so that the helper holds nothing of
// root's: a transient uid that no account, process or file knows (the idea of dynamic users), or a fixed account a
// machine setting names; either way with a fresh private home that is removed after the run.
//
// Homes are named <root>/run/qdx/uihost/<uid>-<random> (the folder root's, 0711), one per run, made by root with
// mode 0700, filled, then handed to the account. A fixed account's lies on disk there; each run holds a lock on it,
// and one whose lock is free belongs to a run that ended without removing it and is removed by the next run. A
// transient uid's home is a tmpfs (bounded, nosuid, nodev) that no path reaches until the host's view
// (HostNamespace) attaches it at that name; it goes with the run however the run ends. A transient uid is also taken only with its
// own lock, <root>/run/qdx/uids/<uid>.lock (root's alone), held for the run: two runs never share one uid.
namespace platform {

struct TransientUserOptions {
    std::uint32_t first = kTransientUidFirst;
    std::uint32_t last = kTransientUidLast;
    std::vector<std::filesystem::path> fileFolders;  // empty: TransientFileFolders()
    OwnedFileScanLimits fileScan;
};

// Why no transient uid was claimed, beyond the system's own errors (std::errc::resource_unavailable_try_again: every
// uid of the range is taken).
enum class HostAccountError {
    FileSearchTooLarge = 1,  // the folders hold more entries than the search may walk
    FileSearchDisturbed,     // folders moved under the search in every attempt
    FileSearchUnreadable,    // a folder could not be opened or listed
};
const std::error_category& HostAccountCategory() noexcept;
std::error_code make_error_code(HostAccountError error) noexcept;

class HostAccount {
public:
    // A uid of the range (the gid the same number) that no account names, no process holds and no file in the
    // folders is owned by, chosen at random and claimed by making its home. Null with `error` when none is free, when
    // the search for files could not see every entry (a HostAccountError: no uid is used on a search that did not
    // finish) or when the home cannot be made; `refusal`, when given, then says what was refused in words a user can
    // act on.
    static std::unique_ptr<HostAccount> ClaimTransient(const TransientUserOptions& options, std::error_code& error,
                                                       std::string* refusal = nullptr);
    // A fixed account (never uid or gid 0) with a fresh home of its own; `refusal` as above.
    static std::unique_ptr<HostAccount> ForAccount(std::uint32_t uid, std::uint32_t gid, std::error_code& error,
                                                   std::string* refusal = nullptr);
    // <root>/run/qdx/uihost, where the homes are made.
    static std::filesystem::path HomesFolder();
    // <root>/run/qdx/uids, where a transient uid's lock lies.
    static std::filesystem::path UidLocksFolder();

    // Ends the run: End().
    ~HostAccount();
    HostAccount(const HostAccount&) = delete;
    HostAccount& operator=(const HostAccount&) = delete;

    std::uint32_t Uid() const noexcept { return uid_; }
    std::uint32_t Gid() const noexcept { return gid_; }
    bool IsTransient() const noexcept { return transient_; }
    const std::filesystem::path& Home() const noexcept { return home_; }
    // The home, open (until End).
    int HomeFolderFd() const noexcept { return homeFolder_.Get(); }
    // A transient uid's home: its tmpfs, detached until the host's view attaches it at Home(); -1 for a home on disk.
    int HomeMountFd() const noexcept { return homeMount_.Get(); }
    // The homes folder, open (until End).
    int HomesFolderFd() const noexcept { return homes_.Get(); }

    // Before HandOverHome: a file (0600) or a folder (0700) in the home, made by root and handed to the account
    // with the home.
    bool WriteHomeFile(const std::string& name, std::string_view content, std::error_code& error);
    bool MakeHomeFolder(const std::string& name, std::error_code& error);
    // Gives the home and what was made in it to the account. Idempotent.
    bool HandOverHome(std::error_code& error);

    // After the account's program has ended: for a transient uid every process still holding it is ended and its
    // System V and POSIX IPC objects removed, and its uid lock given up; the home is removed. Idempotent; false when something stayed (logged by the caller).
    bool End(std::string& problem);

private:
    HostAccount(std::uint32_t uid, std::uint32_t gid, bool transient) noexcept
        : uid_(uid), gid_(gid), transient_(transient) {}
    bool MakeHome(int homesFd, std::error_code& error);

    std::uint32_t uid_;
    std::uint32_t gid_;
    bool transient_;
    std::filesystem::path home_;
    std::string homeName_;
    UniqueFd homes_;        // <root>/run/qdx/uihost
    UniqueFd homeFolder_;   // locked for the run (on disk)
    UniqueFd homeMount_;    // a transient uid's home
    UniqueFd uidLock_;      // a transient uid's own lock, held for the run
    std::vector<std::string> made_;  // entries made in the home, handed over with it
    bool handedOver_ = false;
    bool ended_ = false;
};

}  // namespace platform

template <>
struct std::is_error_code_enum<platform::HostAccountError> : std::true_type {};
