#pragma once

// Where slow local work runs (hashing, signature checks, extraction, removing folders): off
// the loop thread, so the interface keeps drawing. A task posts its result back to the loop
// itself (Loop::post); the worker only runs it.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kl {

class Worker {
public:
    virtual ~Worker() = default;
    // Runs `task` later on the worker, after the tasks handed over before it. Any thread.
    virtual void run(std::function<void()> task) = 0;
};

// One background thread that runs the tasks one at a time in the order they were given.
// Destruction waits for the task that is running and drops those that have not started.
class ThreadWorker final : public Worker {
public:
    ThreadWorker();
    ~ThreadWorker() override;
    ThreadWorker(const ThreadWorker&) = delete;
    ThreadWorker& operator=(const ThreadWorker&) = delete;

    void run(std::function<void()> task) override;

private:
    void loop();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;
    std::thread m_thread;
};

// Runs each task at once on the calling thread: for tests that want every step in one
// deterministic order.
class InlineWorker final : public Worker {
public:
    void run(std::function<void()> task) override { task(); }
};

}  // namespace kl
