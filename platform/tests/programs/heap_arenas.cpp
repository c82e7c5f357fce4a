// Test program: starts four threads that each allocate while the others hold their blocks, then prints
// "arenas=<the number of heaps the C library keeps>". With --one, calls platform::UseOneHeapArena first.
#include "platform/memory/HeapArenas.h"

#include <malloc.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--one") == 0 && !platform::UseOneHeapArena()) return 2;
    constexpr int kThreads = 4;
    std::barrier together(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&together] {
            together.arrive_and_wait();
            // Many blocks of a size the per-thread cache does not serve, held until all have allocated.
            std::vector<void*> blocks;
            for (int n = 0; n < 256; ++n) blocks.push_back(std::malloc(4096));
            together.arrive_and_wait();
            for (void* block : blocks) std::free(block);
        });
    }
    for (std::thread& thread : threads) thread.join();
    char* text = nullptr;
    std::size_t size = 0;
    FILE* report = ::open_memstream(&text, &size);
    if (report == nullptr || ::malloc_info(0, report) != 0) return 3;
    std::fclose(report);
    int arenas = 0;
    for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++arenas;
    std::free(text);
    std::printf("arenas=%d\n", arenas);
    return 0;
}
