#pragma once

namespace kl {

// Gives the memory the allocator holds free back to the system. Large work done in small
// pieces (a catalogue sync parses a list of a megabyte or more and frees most of what it
// made) leaves free memory scattered between the pieces that stay, and the C library on Linux
// keeps it until asked. Takes a few milliseconds: call it once after such work, not on every
// change. Where the allocator gives memory back by itself, nothing happens.
void releaseFreeHeap();

}  // namespace kl
