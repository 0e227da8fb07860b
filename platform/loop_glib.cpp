#include "platform/loop_glib.h"

#include <deque>
#include <mutex>

#include <glib.h>

namespace kl {

// Tasks posted and not yet run. One idle source at a time drains them; it holds a reference
// to the queue, so a source that fires after the loop object is gone finds it closed.
struct GlibLoop::Queue {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool scheduled = false;
    bool closed = false;
    GMainContext* context = nullptr;

    // Schedules a drain unless one is pending. Called with the mutex held.
    void scheduleLocked(const std::shared_ptr<Queue>& self) {
        if (scheduled || closed) {
            return;
        }
        scheduled = true;
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(
            source, &Queue::drain, new std::shared_ptr<Queue>(self),
            [](gpointer data) { delete static_cast<std::shared_ptr<Queue>*>(data); });
        g_source_attach(source, context);
        g_source_unref(source);
    }

    // Runs the tasks that were queued when the drain began; tasks they post wait for the
    // next drain, so a task that keeps posting cannot starve drawing and input.
    static gboolean drain(gpointer data) {
        const auto& self = *static_cast<std::shared_ptr<Queue>*>(data);
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(self->mutex);
            self->scheduled = false;
            if (self->closed) {
                return G_SOURCE_REMOVE;
            }
            batch.swap(self->tasks);
        }
        while (!batch.empty()) {
            {
                std::lock_guard lock(self->mutex);
                if (self->closed) {
                    return G_SOURCE_REMOVE;
                }
            }
            std::function<void()> task = std::move(batch.front());
            batch.pop_front();
            task();
        }
        return G_SOURCE_REMOVE;
    }
};

struct GlibLoop::Timer {
    GlibLoop* loop;
    TimerId id;
    GSource* source;
    std::function<void()> task;
};

GlibLoop::GlibLoop(GMainContext* context)
    : m_context(context ? context : g_main_context_default()), m_queue(std::make_shared<Queue>()) {
    m_queue->context = m_context;
}

GlibLoop::~GlibLoop() {
    {
        std::lock_guard lock(m_queue->mutex);
        m_queue->closed = true;
        m_queue->tasks.clear();
    }
    for (auto& [id, timer] : m_timers) {
        g_source_destroy(timer->source);
        g_source_unref(timer->source);
    }
}

void GlibLoop::post(std::function<void()> task) {
    std::lock_guard lock(m_queue->mutex);
    if (m_queue->closed) {
        return;
    }
    m_queue->tasks.push_back(std::move(task));
    m_queue->scheduleLocked(m_queue);
}

TimerId GlibLoop::runAfter(std::chrono::milliseconds delay, std::function<void()> task) {
    TimerId id = m_nextTimerId++;
    auto timer = std::make_unique<Timer>();
    timer->loop = this;
    timer->id = id;
    timer->task = std::move(task);
    guint interval = static_cast<guint>(std::max<std::int64_t>(0, delay.count()));
    timer->source = g_timeout_source_new(interval);
    g_source_set_priority(timer->source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        timer->source,
        [](gpointer data) -> gboolean {
            auto* fired = static_cast<Timer*>(data);
            GlibLoop* loop = fired->loop;
            // Take the timer out of the table first: the task may start or cancel timers.
            auto node = loop->m_timers.extract(fired->id);
            std::function<void()> run = std::move(node.mapped()->task);
            g_source_unref(node.mapped()->source);
            run();
            return G_SOURCE_REMOVE;
        },
        timer.get(), nullptr);
    g_source_attach(timer->source, m_context);
    m_timers.emplace(id, std::move(timer));
    return id;
}

void GlibLoop::cancel(TimerId id) {
    auto it = m_timers.find(id);
    if (it == m_timers.end()) {
        return;
    }
    g_source_destroy(it->second->source);
    g_source_unref(it->second->source);
    m_timers.erase(it);
}

}  // namespace kl
