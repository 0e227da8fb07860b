#pragma once

// The Loop of the app: the GLib main context that GTK runs. Posted tasks run at default
// priority in the order they were posted, from whichever thread they came; timers are GLib
// timeouts. Tasks and timers still pending when the loop object is destroyed never run.

#include <map>
#include <memory>

#include "platform/loop.h"

typedef struct _GMainContext GMainContext;

namespace kl {

class GlibLoop final : public Loop {
public:
    // Runs on `context` (the global default context when null), which must outlive this
    // object. Construct on the thread that iterates the context.
    explicit GlibLoop(GMainContext* context = nullptr);
    ~GlibLoop() override;
    GlibLoop(const GlibLoop&) = delete;
    GlibLoop& operator=(const GlibLoop&) = delete;

    void post(std::function<void()> task) override;
    TimerId runAfter(std::chrono::milliseconds delay, std::function<void()> task) override;
    void cancel(TimerId id) override;

private:
    struct Queue;
    struct Timer;

    GMainContext* m_context;
    std::shared_ptr<Queue> m_queue;
    TimerId m_nextTimerId = 1;
    std::map<TimerId, std::unique_ptr<Timer>> m_timers;
};

}  // namespace kl
