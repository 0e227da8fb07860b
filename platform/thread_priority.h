#pragma once

namespace kl {

// Asks the system to run the calling thread soon after it wakes, in exchange for shorter
// turns on a processor. Meant for the thread that handles input and draws the window: it
// sleeps most of the time, and when a download keeps every core busy it otherwise waits
// behind the busy threads for milliseconds before it can react. Threads and processes it
// starts afterwards get the system's defaults. Best effort: where the system has no such
// request, or refuses it, nothing changes.
void preferPromptWakeups();

}  // namespace kl
