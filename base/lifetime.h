#pragma once

// Callbacks that can run after their owner is gone — loop tasks, timers, answers from the
// network or a worker — check the owner's lifetime first. The owner keeps a LifetimeGuard
// and ends it at the top of its destructor (its members may still be used by what the
// destructor calls, but no late callback may reach them); each callback keeps a
// LifetimeToken, or is wrapped by guard().

#include <memory>
#include <utility>

namespace kl {

class LifetimeToken {
public:
    // True while the owner lives and has not ended its guard.
    [[nodiscard]] bool alive() const {
        std::shared_ptr<bool> flag = m_flag.lock();
        return flag && *flag;
    }

private:
    friend class LifetimeGuard;
    explicit LifetimeToken(std::weak_ptr<bool> flag) : m_flag(std::move(flag)) {}

    std::weak_ptr<bool> m_flag;
};

class LifetimeGuard {
public:
    LifetimeGuard() = default;
    ~LifetimeGuard() { end(); }
    LifetimeGuard(const LifetimeGuard&) = delete;
    LifetimeGuard& operator=(const LifetimeGuard&) = delete;

    void end() { *m_flag = false; }
    [[nodiscard]] LifetimeToken token() const { return LifetimeToken(m_flag); }

    // `callback`, run with its arguments only while the owner lives; afterwards a no-op.
    template <typename Callback>
    [[nodiscard]] auto guard(Callback callback) const {
        return [life = token(), callback = std::move(callback)](auto&&... args) {
            if (life.alive()) {
                callback(std::forward<decltype(args)>(args)...);
            }
        };
    }

private:
    std::shared_ptr<bool> m_flag = std::make_shared<bool>(true);
};

}  // namespace kl
