/*
 * Tasks pass from run to loop through a mutex-guarded queue until the destructor sets a stop flag.
 */
#include "platform/worker.h"

namespace kl {

// The thread member is declared last, so the fields loop uses exist before it starts.
ThreadWorker::ThreadWorker() : m_thread([this] { loop(); }) {}

ThreadWorker::~ThreadWorker() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_tasks.clear();
    }
    m_wake.notify_all();
    m_thread.join();
}

void ThreadWorker::run(std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            return;
        }
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
}

void ThreadWorker::loop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            if (m_stopping) {
                return;
            }
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        // Runs unlocked, so a task may itself call run.
        task();
    }
}

}  // namespace kl
