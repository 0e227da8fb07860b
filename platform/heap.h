#pragma once

namespace kl {

// Gives the memory the allocator holds free back to the system. Large work done in small
// pieces (a catalogue sync parses a list of a megabyte or more and frees most of what it
// made) leaves free memory scattered between the pieces that stay, and the C library on Linux
// keeps it until asked. Takes a few milliseconds: call it once after such work, not on every
// change. Where the allocator gives memory back by itself, nothing happens.
void releaseFreeHeap();

// Makes every large block (128 KiB and more) a mapping of its own that goes back to the system
// when it is freed, for the rest of the process. The C library on Linux otherwise raises that
// limit each time such a block is freed, up to 32 MiB: once the decoded window icon or a
// catalogue body has been freed, later blocks of that size come from the heap, and a freed one
// at the heap's end stays with the process (trimming after a sync does not reach the end of a
// thread's heap). Call once at start. Where the allocator has no such limit, nothing happens.
void returnLargeBlocksWhenFreed();

}  // namespace kl
