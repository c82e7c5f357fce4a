/*
 * Takes two capabilities out of the calling thread's effective set and puts them back later. The
 * permitted set stays as it was, which is what allows the destructor to raise them again. The
 * object must be destroyed on the thread that made it, since both calls act on the caller.
 */
#include "platform/testing/ThreadWithoutAccessOverride.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::testing {
namespace {

// Both capability numbers are below 32, so their bits lie in the first word, data[0].
constexpr unsigned kOverrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

struct Capabilities {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};  // pid 0: the calling thread
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

bool Read(Capabilities& capabilities) {
    return ::syscall(SYS_capget, &capabilities.header, capabilities.data) == 0;
}

bool Write(Capabilities& capabilities) {
    return ::syscall(SYS_capset, &capabilities.header, capabilities.data) == 0;
}

}  // namespace

ThreadWithoutAccessOverride::ThreadWithoutAccessOverride() {
    Capabilities capabilities;
    if (!Read(capabilities) || (capabilities.data[0].effective & kOverrides) == 0) return;
    effective_ = capabilities.data[0].effective;
    capabilities.data[0].effective &= ~kOverrides;
    dropped_ = Write(capabilities);
}

ThreadWithoutAccessOverride::~ThreadWithoutAccessOverride() {
    if (!dropped_) return;
    Capabilities capabilities;
    // Reads the sets afresh, so that changes made meanwhile outside the first effective word are
    // written back unchanged.
    if (!Read(capabilities)) return;
    capabilities.data[0].effective = effective_;
    Write(capabilities);
}

}  // namespace platform::testing
