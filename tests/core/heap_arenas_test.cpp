// Its own executable: the arena limit only holds when it is set before any second thread
// allocates, which other tests of a shared process would already have done.
#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/heap_arenas.h"

namespace vaxo {
namespace {

// The arenas the C library has made so far, counted in its own report.
int heap_arenas() {
    char *text = nullptr;
    size_t size = 0;
    FILE *report = open_memstream(&text, &size);
    malloc_info(0, report);
    std::fclose(report);
    std::string xml(text, size);
    std::free(text);
    int count = 0;
    for (size_t at = xml.find("<heap nr="); at != std::string::npos; at = xml.find("<heap nr=", at + 1))
        ++count;
    return count;
}

TEST(HeapArenas, ManyThreadsAllocatingAtOnceShareTheLimitedArenas) {
    limit_heap_arenas();
    constexpr int kThreads = 16;
    std::latch all_holding(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&all_holding] {
            // Each holds an allocation until every other has made one too, so none could take
            // over an arena another thread has left.
            std::vector<char> held(4096, 'x');
            all_holding.arrive_and_wait();
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_LE(heap_arenas(), kHeapArenas);
}

}  // namespace
}  // namespace vaxo
