#include "platform/heap.h"

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kl {
namespace {

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
// A freed large block must not make the next one of its size come from the heap, where its
// pages would stay with the process after it is freed in turn.
TEST(Heap, LargeBlocksAreMappingsOfTheirOwnAfterOneWasFreed) {
    returnLargeBlocksWhenFreed();
    constexpr std::size_t kBlock = 4 << 20;  // the size of the decoded window icon
    for (int round = 0; round < 2; ++round) {
        const std::size_t before = mallinfo2().hblkhd;
        char* block = static_cast<char*>(std::malloc(kBlock));
        ASSERT_NE(block, nullptr);
        std::memset(block, 1, kBlock);
        asm volatile("" : : "r"(block) : "memory");  // the block is used: keep it
        EXPECT_GE(mallinfo2().hblkhd, before + kBlock) << "block " << round << " is mapped";
        std::free(block);
        EXPECT_LT(mallinfo2().hblkhd, before + kBlock) << "block " << round << " went back";
    }
}
#endif

}  // namespace
}  // namespace kl
