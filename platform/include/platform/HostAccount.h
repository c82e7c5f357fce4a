#pragma once

#include "platform/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// The account a root program runs a helper as when no desktop user is known, so that the helper holds nothing of
// root's: a transient uid that no account, process or file knows (the idea of dynamic users), or a fixed account a
// machine setting names; either way with a fresh private home that is removed after the run.
//
// Homes live in <root>/run/qdx/uihost (root, 0711), one folder "<uid>-<random>" per run, made by root with mode
// 0700, filled, then handed to the account. Each run holds a lock on its home; a home whose lock is free belongs to
// a run that ended without removing it, and is removed by the next run.
namespace platform {

inline constexpr std::uint32_t kTransientUidFirst = 61184;
inline constexpr std::uint32_t kTransientUidLast = 65519;

// Whether the user or group database names the id (as a uid or as a gid).
bool IsKnownAccountId(std::uint32_t id);

// The ids in [first, last] that a running process holds as a real, effective, saved or file-system uid or gid.
std::set<std::uint32_t> IdsHeldByProcesses(std::uint32_t first, std::uint32_t last);

// Bounds of the walk that looks for files of a transient id.
struct OwnedFileScanLimits {
    std::size_t maxEntries = 200000;
    int maxDepth = 16;
};

// The ids in [first, last] that own (as user or group) an entry below the folders, walked without following links.
// `complete` is false when the walk stopped at a limit (what it saw is still returned).
std::set<std::uint32_t> IdsOwningFiles(const std::vector<std::filesystem::path>& folders, std::uint32_t first,
                                       std::uint32_t last, const OwnedFileScanLimits& limits, bool& complete);

// The folders where a process without any group can leave files behind: R/tmp, R/var/tmp, R/dev/shm and R/run/qdx.
std::vector<std::filesystem::path> TransientFileFolders();

// Ends every process whose uid is `uid` (never 0) and waits until none but ended ones (zombies) are left. False
// when some survived the bounded number of rounds.
bool EndProcessesOfUser(std::uint32_t uid);

// The uid and primary gid of an account named by its login name or by its uid in decimal; false when the user
// database knows no such account.
bool LookUpAccount(const std::string& nameOrUid, std::uint32_t& uid, std::uint32_t& gid);

struct TransientUserOptions {
    std::uint32_t first = kTransientUidFirst;
    std::uint32_t last = kTransientUidLast;
    std::vector<std::filesystem::path> fileFolders;  // empty: TransientFileFolders()
};

class HostAccount {
public:
    // A uid of the range (the gid the same number) that no account names, no process holds and no file in the
    // folders is owned by, chosen at random and claimed by making its home. Null with `error` when none is free or
    // the home cannot be made.
    static std::unique_ptr<HostAccount> ClaimTransient(const TransientUserOptions& options, std::error_code& error);
    // A fixed account (never uid or gid 0) with a fresh home of its own.
    static std::unique_ptr<HostAccount> ForAccount(std::uint32_t uid, std::uint32_t gid, std::error_code& error);

    // Ends the run: End().
    ~HostAccount();
    HostAccount(const HostAccount&) = delete;
    HostAccount& operator=(const HostAccount&) = delete;

    std::uint32_t Uid() const noexcept { return uid_; }
    std::uint32_t Gid() const noexcept { return gid_; }
    bool IsTransient() const noexcept { return transient_; }
    const std::filesystem::path& Home() const noexcept { return home_; }

    // Before HandOverHome: a file (0600) or a folder (0700) in the home, made by root and handed to the account
    // with the home.
    bool WriteHomeFile(const std::string& name, std::string_view content, std::error_code& error);
    bool MakeHomeFolder(const std::string& name, std::error_code& error);
    // Gives the home and what was made in it to the account. Idempotent.
    bool HandOverHome(std::error_code& error);

    // After the account's program has ended: for a transient uid every process still holding it is ended; the home
    // is removed. Idempotent; false when something stayed (logged by the caller).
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
    UniqueFd homeFolder_;   // locked for the run
    std::vector<std::string> made_;  // entries made in the home, handed over with it
    bool handedOver_ = false;
    bool ended_ = false;
};

}  // namespace platform
