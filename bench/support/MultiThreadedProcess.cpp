// Every benchmark program runs in the process state the measured code meets in the product: the installer and its
// hosts always run several threads. A process that never started a thread takes glibc's and libstdc++'s
// single-thread shortcuts (mutexes and shared_ptr counts without atomic instructions), which flatters our side of
// any comparison with a reference that takes no locks, and makes a benchmark's figure depend on whether an earlier
// benchmark in the same program happened to start threads.
#include <thread>

namespace qdx_bench {
namespace {

const bool g_threadStarted = [] {
    std::thread([] {}).join();
    return true;
}();

}  // namespace
}  // namespace qdx_bench
