#include "KernelKeyFilter.h"

#include <cerrno>
#include <cstddef>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>

namespace platform::process {
namespace {

#if defined(__x86_64__)
constexpr unsigned kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kNativeArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this target"
#endif

// x32 calls carry this bit in their number under the x86-64 architecture.
constexpr unsigned kX32Bit = 0x40000000;

constexpr unsigned kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);

constexpr sock_filter Load(std::size_t offset) {
    return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned>(offset));
}
constexpr sock_filter Return(unsigned value) { return BPF_STMT(BPF_RET | BPF_K, value); }
constexpr sock_filter JumpIfEqual(unsigned value, unsigned char ifTrue, unsigned char ifFalse) {
    return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, ifTrue, ifFalse);
}
constexpr sock_filter JumpIfAtLeast(unsigned value, unsigned char ifTrue, unsigned char ifFalse) {
    return BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, value, ifTrue, ifFalse);
}

sock_filter kProgram[] = {
    Load(offsetof(seccomp_data, arch)),
    JumpIfEqual(kNativeArch, 1, 0),
    Return(kRefuse),
    Load(offsetof(seccomp_data, nr)),
    JumpIfAtLeast(kX32Bit, 3, 0),
    JumpIfEqual(SYS_add_key, 2, 0),
    JumpIfEqual(SYS_request_key, 1, 0),
    JumpIfEqual(SYS_keyctl, 0, 1),
    Return(kRefuse),
    Return(SECCOMP_RET_ALLOW),
};

const sock_fprog kFilter{static_cast<unsigned short>(sizeof kProgram / sizeof kProgram[0]), kProgram};

}  // namespace

const sock_fprog& KernelKeyFilter() noexcept { return kFilter; }

}  // namespace platform::process
