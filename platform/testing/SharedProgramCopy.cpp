/*
 * Puts a copy of a program where other users can run it. The way to the temporary folder is
 * checked before anything is created, then a private folder is made, opened to others and filled.
 */
#include "platform/testing/SharedProgramCopy.h"

#include <cerrno>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace platform::testing {
namespace {

namespace fs = std::filesystem;

constexpr fs::perms kEveryoneMayRun = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec;

// Every folder from the root down to `folder` lets other users pass.
void RequireReachableByOthers(const fs::path& folder) {
    // For /var/tmp this checks /var/tmp, /var and /. The parent of "/" is "/" again, so the loop
    // needs the break at the root; a relative path ends at the empty one.
    for (fs::path step = folder; !step.empty(); step = step.parent_path()) {
        struct stat info {};
        if (::stat(step.c_str(), &info) != 0) throw std::system_error(errno, std::generic_category(), step.string());
        if ((info.st_mode & S_IXOTH) == 0) {
            throw std::runtime_error(step.string() + " does not let other users pass: point TMPDIR elsewhere");
        }
        if (step == step.root_path()) break;
    }
}

}  // namespace

SharedProgramCopy::SharedProgramCopy(const fs::path& program) {
    const fs::path temp = fs::temp_directory_path();
    RequireReachableByOthers(temp);
    std::string pattern = (temp / "qdx-program-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    folder_ = pattern;
    try {
        // mkdtemp makes the folder with mode 0700, which would keep the other user out.
        fs::permissions(folder_, kEveryoneMayRun);
        copy_ = folder_ / program.filename();
        fs::copy_file(program, copy_);
        fs::permissions(copy_, kEveryoneMayRun);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the folder has to
        // go here. The error code keeps a failed removal from replacing the exception that is
        // passed on.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        throw;
    }
}

SharedProgramCopy::~SharedProgramCopy() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

}  // namespace platform::testing
