#include "WriterProgram.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "MakerCertificate.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/core/ExecutableImage.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/process/ProcessInfo.h"
#include "platform/trace/TraceSession.h"
#include "platform/trust/AppendedSignatureFormat.h"
#include "platform/trust/AuthenticodeSignature.h"

namespace platform::trace {
namespace {

constexpr off_t kMaxWriterBytes = 64 * 1024 * 1024;

std::mutex& ProgramLock() {
    static std::mutex lock;
    return lock;
}

std::filesystem::path& ChosenProgram() {
    static std::filesystem::path program;
    return program;
}

struct Pkcs7Free {
    void operator()(PKCS7* p7) const { PKCS7_free(p7); }
};

// SHA-256 of the DER of the certificate that signed the SignedData's first signer info.
std::optional<std::array<unsigned char, 32>> SignerCertificateDigest(std::span<const std::uint8_t> signedData) {
    const unsigned char* cursor = signedData.data();
    std::unique_ptr<PKCS7, Pkcs7Free> p7(d2i_PKCS7(nullptr, &cursor, static_cast<long>(signedData.size())));
    if (!p7 || PKCS7_type_is_signed(p7.get()) == 0) return std::nullopt;
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
    if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) != 1) return std::nullopt;
    X509* signer = PKCS7_cert_from_signer_info(p7.get(), sk_PKCS7_SIGNER_INFO_value(signers, 0));
    if (signer == nullptr) return std::nullopt;
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    if (X509_digest(signer, EVP_sha256(), digest.data(), &length) != 1 || length != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

bool ReadExactly(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
    int error = 0;
    return ReadFileAt(fd, offset, reinterpret_cast<char*>(out.data()), out.size(), error);
}

// The maker signed exactly these bytes: a valid appended signature by the maker's own code-signing certificate.
// Only the signature is held whole; the program's bytes are hashed piece by piece through one small buffer, so the
// check costs no fresh memory the size of the program.
bool SignedByMaker(int fd, std::size_t size) {
    std::array<std::uint8_t, appended_signature::tail_size> tail{};
    if (size < tail.size() || !ReadExactly(fd, size - tail.size(), tail)) return false;
    const auto extents = appended_signature::locate(tail, size);
    if (!extents) return false;
    std::vector<std::uint8_t> signature(static_cast<std::size_t>(extents->signature_size));
    if (!ReadExactly(fd, extents->content_size, signature)) return false;
    const auto feed = [fd, contentSize = extents->content_size](const authenticode::ContentSink& sink) {
        std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(contentSize, 64 * 1024)));
        for (std::uint64_t offset = 0; offset < contentSize;) {
            const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), contentSize - offset));
            const std::span<std::uint8_t> chunk(piece.data(), length);
            if (!ReadExactly(fd, offset, chunk) || !sink(chunk)) return false;
            offset += length;
        }
        return true;
    };
    if (authenticode::CheckDetachedSigner(signature, feed) != authenticode::SignerCheck::Valid) return false;
    const auto digest = SignerCertificateDigest(signature);
    return digest && std::memcmp(digest->data(), kMakerCertificateSha256, digest->size()) == 0;
}

// The name the program gives itself in the version note of its signed content; empty when it gives none.
std::string InternalName(int fd, std::size_t size) {
    std::array<std::uint8_t, appended_signature::tail_size> tail{};
    if (size < tail.size() || !ReadExactly(fd, size - tail.size(), tail)) return {};
    const auto extents = appended_signature::locate(tail, size);
    std::vector<std::byte> note;
    if (!extents || !ReadImageFileNote(fd, extents->content_size, "QDX", 1, note)) return {};
    return std::string(VersionNoteText(note, "InternalName").value_or(""));
}

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// What lies at a name instead of a regular file.
const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

// Opens `program` without following a link and without waiting on what is no regular file (a FIFO opens at once
// and is refused below); the machine's copy through its checked folder.
UniqueFd OpenProgramFile(const std::filesystem::path& program, DWORD& error, std::string& cause) {
    UniqueFd fd;
    if (program == detail::MachineWriterProgramPath()) {
        std::error_code walkError;
        CheckedFolderOptions options;
        options.createMissing = false;
        const UniqueFd folder = OpenCheckedMachineFolder(program.parent_path(), options, walkError);
        if (!folder) {
            error = Win32ErrorFromErrorCode(walkError, {errno_meaning::kCheckedProgram});
            cause = "its folder " + program.parent_path().string() + " is refused: " + walkError.message();
            return {};
        }
        fd.Reset(::openat(folder.Get(), program.filename().c_str(), kOpenFlags));
    } else {
        fd.Reset(::open(program.c_str(), kOpenFlags));
    }
    if (!fd) {
        const int openError = errno;
        error = Win32ErrorFromErrno(openError, {errno_meaning::kCheckedProgram});
        cause = openError == ELOOP   ? program.string() + " is a symbolic link"
                : openError == ENXIO ? program.string() + " is a socket"
                                     : program.string() + ": " + std::generic_category().message(openError);
    }
    return fd;
}

// Opens the writer and checks what the file system says of it (see OpenWriterProgram); its status in `status`.
DWORD OpenCandidate(const std::filesystem::path& program, UniqueFd& opened, struct stat& status, std::string& cause) {
    if (program.empty() || !program.is_absolute()) {
        cause = "no absolute path names it";
        return ERROR_FILE_NOT_FOUND;
    }
    DWORD error = ERROR_SUCCESS;
    UniqueFd fd = OpenProgramFile(program, error, cause);
    if (!fd) return error;
    if (::fstat(fd.Get(), &status) != 0) {
        const int statError = errno;
        cause = program.string() + ": " + std::generic_category().message(statError);
        return Win32ErrorFromErrno(statError);
    }
    const uid_t self = ::geteuid();
    if (!S_ISREG(status.st_mode)) {
        cause = program.string() + " is " + KindOf(status.st_mode) + ", not a program";
    } else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        cause = program.string() + " may be written by other users";
    } else if (status.st_size > kMaxWriterBytes) {
        cause = program.string() + " is larger than any writer";
    } else if (status.st_uid != 0 && (self == 0 || status.st_uid != self)) {
        cause = program.string() + " is owned by uid " + std::to_string(status.st_uid);
    } else {
        opened = std::move(fd);
        return ERROR_SUCCESS;
    }
    return ERROR_INVALID_IMAGE_HASH;
}

// Whether the open candidate carries the maker's signature and is the writer.
DWORD CheckSignature(int fd, std::size_t size, std::string& cause) {
    if (!SignedByMaker(fd, size)) {
        cause = "it does not carry the maker's valid signature";
        return ERROR_INVALID_IMAGE_HASH;
    }
    const std::string name = InternalName(fd, size);
    if (name != detail::kWriterProgramName) {
        cause = name.empty() ? std::string("it does not name itself in a version note")
                             : "it is not the writer but " + name;
        return ERROR_INVALID_IMAGE_HASH;
    }
    return ERROR_SUCCESS;
}

// The file a check passed: the same file with the same content and attributes as long as none of these changed.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    timespec modified{};
    timespec changed{};

    static FileIdentity Of(const struct stat& status) {
        return {status.st_dev, status.st_ino, status.st_size, status.st_mode, status.st_uid, status.st_mtim,
                status.st_ctim};
    }
    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode && size == other.size && mode == other.mode &&
               owner == other.owner && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec &&
               changed.tv_nsec == other.changed.tv_nsec;
    }
};

// The last writer a check of this process passed.
struct PassedCheck {
    std::mutex lock;
    std::filesystem::path program;
    std::optional<FileIdentity> identity;
};

PassedCheck& Passed() {
    static PassedCheck passed;
    return passed;
}

void NotePassed(const std::filesystem::path& program, int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return;
    PassedCheck& passed = Passed();
    std::scoped_lock guard(passed.lock);
    passed.program = program;
    passed.identity = FileIdentity::Of(status);
}

std::mutex& RefusalLock() {
    static std::mutex lock;
    return lock;
}

std::string& LastRefusal() {
    static std::string refusal;
    return refusal;
}

void NoteRefusal(const std::string& cause) {
    std::scoped_lock guard(RefusalLock());
    LastRefusal() = cause;
}

bool HasPassed(const std::filesystem::path& program, const struct stat& status) {
    PassedCheck& passed = Passed();
    std::scoped_lock guard(passed.lock);
    return passed.identity && passed.program == program && *passed.identity == FileIdentity::Of(status);
}

struct CheckedProgram {
    DWORD result = ERROR_FILE_NOT_FOUND;
    UniqueFd opened;
    std::string cause;
};

// The check started ahead, the program it checks and the ticket its owner holds; at most one at a time.
struct PreparedCheck {
    std::mutex lock;
    std::filesystem::path program;
    std::uint64_t ticket = 0;
    std::uint64_t lastTicket = 0;
    std::future<CheckedProgram> check;
};

PreparedCheck& Prepared() {
    static PreparedCheck prepared;
    return prepared;
}

// The prepared check of `program`, waited for; empty when none was prepared for it (one for another program is
// waited for and dropped: its thread must not outlive the caller's interest). With a `ticket`, only the check of
// that ticket is taken.
std::optional<CheckedProgram> TakePrepared(const std::filesystem::path& program, std::uint64_t ticket = 0) {
    PreparedCheck& prepared = Prepared();
    std::future<CheckedProgram> check;
    bool same = false;
    {
        std::scoped_lock guard(prepared.lock);
        if (!prepared.check.valid() || (ticket != 0 && prepared.ticket != ticket)) return std::nullopt;
        check = std::move(prepared.check);
        same = prepared.program == program;
        prepared.program.clear();
        prepared.ticket = 0;
    }
    std::optional<CheckedProgram> checked;
    try {
        checked = check.get();
    } catch (...) {
        return std::nullopt;  // a check that could not run (short of memory) proves nothing: the start checks itself
    }
    if (!same) return std::nullopt;
    return checked;
}

}  // namespace

std::string LastTraceWriterRefusal() {
    std::scoped_lock guard(RefusalLock());
    return LastRefusal();
}

void SetTraceWriterProgram(const std::filesystem::path& program) {
    std::scoped_lock guard(ProgramLock());
    ChosenProgram() = program;
}

namespace detail {

std::filesystem::path WriterProgramPath() {
    {
        std::scoped_lock guard(ProgramLock());
        if (!ChosenProgram().empty()) return ChosenProgram();
    }
    std::error_code error;
    const std::filesystem::path self = CurrentExecutablePath(error);
    if (error || self.empty()) return {};
    std::filesystem::path beside = self.parent_path() / kWriterProgramName;
    // A program shipped as one file has none beside it: it runs the one the product left on the machine. Anything
    // that lies beside, even a refused file, is the one to run, so that its refusal is told.
    struct stat status {};
    if (::lstat(beside.c_str(), &status) != 0 && errno == ENOENT) return MachineWriterProgramPath();
    return beside;
}

std::filesystem::path MachineWriterProgramPath() {
    return MachinePath(MachinePlace::System32) / kWriterProgramName;
}

DWORD OpenWriterProgram(const std::filesystem::path& program, UniqueFd& opened, std::string& cause) {
    // A prepared refusal is checked again: the file may have been put right since.
    if (std::optional<CheckedProgram> checked = TakePrepared(program); checked && checked->result == ERROR_SUCCESS) {
        NotePassed(program, checked->opened.Get());
        opened = std::move(checked->opened);
        return ERROR_SUCCESS;
    }
    UniqueFd fd;
    struct stat status {};
    DWORD error = OpenCandidate(program, fd, status, cause);
    if (error == ERROR_SUCCESS) {
        error = CheckSignature(fd.Get(), static_cast<std::size_t>(status.st_size), cause);
        if (error != ERROR_SUCCESS) cause = program.string() + " is refused: " + cause;
    }
    if (error != ERROR_SUCCESS) {
        NoteRefusal(cause);
        return error;
    }
    NotePassed(program, fd.Get());
    opened = std::move(fd);
    return ERROR_SUCCESS;
}

DWORD OpenWriterProgram(const std::filesystem::path& program, UniqueFd& opened) {
    std::string cause;
    return OpenWriterProgram(program, opened, cause);
}

DWORD OpenPassedWriterProgram(const std::filesystem::path& program, UniqueFd& opened, std::uint64_t& size,
                              std::string& cause) {
    UniqueFd fd;
    struct stat status {};
    if (DWORD error = OpenCandidate(program, fd, status, cause)) return error;
    if (!HasPassed(program, status)) {
        if (DWORD error = CheckSignature(fd.Get(), static_cast<std::size_t>(status.st_size), cause)) {
            cause = program.string() + " is refused: " + cause;
            return error;
        }
        NotePassed(program, fd.Get());
    }
    size = static_cast<std::uint64_t>(status.st_size);
    opened = std::move(fd);
    return ERROR_SUCCESS;
}

std::uint64_t PrepareWriterProgram(const std::filesystem::path& program) {
    DropPreparedWriterProgram();
    // Opened here, so the check is of the file as it is now; only the reading and the signature go to the thread.
    // A candidate refused already is left to the start, which finds the fault itself.
    CheckedProgram candidate;
    struct stat status {};
    if (OpenCandidate(program, candidate.opened, status, candidate.cause) != ERROR_SUCCESS) return 0;
    const auto size = static_cast<std::size_t>(status.st_size);
    std::future<CheckedProgram> check;
    try {
        check = std::async(std::launch::async, [candidate = std::move(candidate), size]() mutable {
            candidate.result = CheckSignature(candidate.opened.Get(), size, candidate.cause);
            return std::move(candidate);
        });
    } catch (const std::system_error&) {
        return 0;  // no thread: the start checks it itself
    }
    PreparedCheck& prepared = Prepared();
    std::scoped_lock guard(prepared.lock);
    prepared.program = program;
    prepared.ticket = ++prepared.lastTicket;
    prepared.check = std::move(check);
    return prepared.ticket;
}

void DropPreparedWriterProgram(std::uint64_t ticket) { static_cast<void>(TakePrepared({}, ticket)); }

}  // namespace detail
}  // namespace platform::trace
