#pragma once

namespace kl {

// Asks the system to run the calling thread soon after it wakes, in exchange for shorter
// turns on a processor. Meant for the thread that handles input and draws the window: it
// sleeps most of the time, and when a download keeps every core busy it otherwise waits
// behind the busy threads for milliseconds before it can react. Threads and processes it
// starts afterwards get the system's defaults. Best effort: where the system has no such
// request, or refuses it, nothing changes.
void preferPromptWakeups();

// Lowers the calling thread below the threads that serve the user, for work the user waits on
// only as a whole (receiving and hashing a package, checking its signature, unpacking it):
// ten steps nicer, and a batch thread rather than an interactive one, so that when every core
// is busy a thread of the window that wakes gets a core before it. It still gets its share:
// nothing is starved. On a machine with cores to spare nothing changes. Threads it starts
// afterwards inherit it. Best effort, like preferPromptWakeups.
void runAsBackgroundWork();

}  // namespace kl
