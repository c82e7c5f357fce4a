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
#include <system_error>
#include <vector>

#include "MakerCertificate.h"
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

// Opens the writer and checks what the file system says of it (see OpenWriterProgram); its size in `size`.
DWORD OpenCandidate(const std::filesystem::path& program, UniqueFd& opened, std::size_t& size) {
    if (program.empty() || !program.is_absolute()) return ERROR_FILE_NOT_FOUND;
    UniqueFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return errno == ENOENT ? static_cast<DWORD>(ERROR_FILE_NOT_FOUND) : ERROR_INVALID_IMAGE_HASH;
    struct stat status {};
    if (::fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode) || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        status.st_size > kMaxWriterBytes) {
        return ERROR_INVALID_IMAGE_HASH;
    }
    const uid_t self = ::geteuid();
    if (status.st_uid != 0 && (self == 0 || status.st_uid != self)) return ERROR_INVALID_IMAGE_HASH;
    opened = std::move(fd);
    size = static_cast<std::size_t>(status.st_size);
    return ERROR_SUCCESS;
}

// Whether the open candidate carries the maker's signature.
DWORD CheckSignature(int fd, std::size_t size) {
    return SignedByMaker(fd, size) ? ERROR_SUCCESS : ERROR_INVALID_IMAGE_HASH;
}

struct CheckedProgram {
    DWORD result = ERROR_FILE_NOT_FOUND;
    UniqueFd opened;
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

DWORD OpenWriterProgram(const std::filesystem::path& program, UniqueFd& opened) {
    // A prepared refusal is checked again: the file may have been put right since.
    if (std::optional<CheckedProgram> checked = TakePrepared(program); checked && checked->result == ERROR_SUCCESS) {
        opened = std::move(checked->opened);
        return ERROR_SUCCESS;
    }
    UniqueFd fd;
    std::size_t size = 0;
    if (DWORD error = OpenCandidate(program, fd, size)) return error;
    if (DWORD error = CheckSignature(fd.Get(), size)) return error;
    opened = std::move(fd);
    return ERROR_SUCCESS;
}

std::uint64_t PrepareWriterProgram(const std::filesystem::path& program) {
    DropPreparedWriterProgram();
    // Opened here, so the check is of the file as it is now; only the reading and the signature go to the thread.
    // A candidate refused already is left to the start, which finds the fault itself.
    CheckedProgram candidate;
    std::size_t size = 0;
    if (OpenCandidate(program, candidate.opened, size) != ERROR_SUCCESS) return 0;
    std::future<CheckedProgram> check;
    try {
        check = std::async(std::launch::async, [candidate = std::move(candidate), size]() mutable {
            candidate.result = CheckSignature(candidate.opened.Get(), size);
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
