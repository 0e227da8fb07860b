/*
 * Stores, finds and clears one password in the Secret Service by handing blocking libsecret calls
 * to a single worker thread. The public methods only append a job to a queue; the worker takes
 * jobs from the front, so call order is kept, and sends each outcome back through the loop. One
 * mutex and one condition variable cover the queue and the busy and stopping flags, and serve both
 * the waiting worker and a destructor waiting for the queue to drain. A shared flag, held by the
 * replies too, tells them whether the store still exists.
 */
#include "platform/secret_store_libsecret.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <libsecret/secret.h>

namespace kl {

namespace {

constexpr const char* kAppAttribute = "com.kitelane.hub";
constexpr const char* kItemLabel = "Kitelane Hub remembered password";
// How long closing the store waits for operations that are still queued.
constexpr auto kDrainTimeout = std::chrono::seconds(5);

// Built once, on first use, and shared by the calls that follow. The entry with the null name ends
// the attribute list. The names "app" and "user" must match those passed in the calls below.
const SecretSchema* passwordSchema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.kitelane.hub.RememberedPassword";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"app", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// Takes ownership of `error` and frees it, so the caller must not use it afterwards. A null error,
// or one without a message, gives `fallback`.
std::string takeError(GError* error, const char* fallback) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
    g_clear_error(&error);
    return text;
}

class LibsecretStore final : public SecretStore {
public:
    LibsecretStore(Loop& loop, std::string user)
        : m_loop(loop),
          m_user(std::move(user)),
          m_live(std::make_shared<std::atomic<bool>>(true)),
          m_cancellable(g_cancellable_new()),
          m_worker([this] { work(); }) {}

    // The wait releases the mutex, letting the worker go on with queued jobs. If time runs out,
    // the remaining jobs are discarded and the cancellation asks the running call to give up, so
    // that the join need not wait for a full answer. The worker uses the cancellable and the
    // members, so they are let go only after the join. Clearing m_live last also silences replies
    // that are posted but have not run yet.
    ~LibsecretStore() override {
        {
            std::unique_lock lock(m_mutex);
            m_stopping = true;
            m_changed.notify_all();
            m_changed.wait_for(lock, kDrainTimeout, [this] { return m_jobs.empty() && !m_busy; });
            m_jobs.clear();
        }
        g_cancellable_cancel(m_cancellable);
        m_worker.join();
        m_live->store(false);
        g_object_unref(m_cancellable);
    }

    void lookup(std::function<void(LookupReply)> done) override {
        // The job may capture `this` because the destructor joins the worker before the members
        // are destroyed.
        enqueue([this, done = std::move(done)]() mutable {
            GError* error = nullptr;
            gchar* secret = secret_password_lookup_sync(
                passwordSchema(), m_cancellable, &error, "app", kAppAttribute, "user",
                m_user.c_str(), static_cast<const char*>(nullptr));
            LookupReply reply = std::optional<std::string>();
            // A null secret alone is ambiguous: it can mean a failure, a locked item or no item,
            // so the error is checked first and the lock last.
            if (error != nullptr) {
                reply = fail(takeError(error, "the secret service did not answer"));
            } else if (secret != nullptr) {
                // Copied into the reply first, because the buffer belongs to libsecret and is
                // released by its own function.
                reply = std::optional<std::string>(secret);
                secret_password_free(secret);
            } else if (std::optional<std::string> locked = lockedItemProblem()) {
                // A locked keyring whose unlock prompt was dismissed (or could not be shown)
                // answers "nothing" too: that is not the absence of a password.
                reply = fail(*locked);
            }
            deliver([done = std::move(done), reply = std::move(reply)]() mutable {
                done(std::move(reply));
            });
        });
    }

    void store(std::string secret, std::function<void(WriteReply)> done) override {
        enqueue([this, secret = std::move(secret), done = std::move(done)]() mutable {
            GError* error = nullptr;
            gboolean stored = secret_password_store_sync(
                passwordSchema(), SECRET_COLLECTION_DEFAULT, kItemLabel, secret.c_str(),
                m_cancellable, &error, "app", kAppAttribute, "user", m_user.c_str(),
                static_cast<const char*>(nullptr));
            WriteReply reply = Ok{};
            // Either sign of failure counts; if the call returned FALSE and set no error, the
            // fallback text is reported.
            if (!stored || error != nullptr) {
                reply = fail(takeError(error, "the secret service refused to store the secret"));
            }
            deliver([done = std::move(done), reply = std::move(reply)]() mutable {
                done(std::move(reply));
            });
        });
    }

    void clear(std::function<void(WriteReply)> done) override {
        enqueue([this, done = std::move(done)]() mutable {
            GError* error = nullptr;
            // FALSE without an error means there was nothing to remove.
            secret_password_clear_sync(passwordSchema(), m_cancellable, &error, "app",
                                       kAppAttribute, "user", m_user.c_str(),
                                       static_cast<const char*>(nullptr));
            WriteReply reply = Ok{};
            if (error != nullptr) {
                reply = fail(takeError(error, "the secret service did not answer"));
            }
            deliver([done = std::move(done), reply = std::move(reply)]() mutable {
                done(std::move(reply));
            });
        });
    }

private:
    // After a lookup found nothing: whether the item is there all the same, locked away.
    // Answers the failure to report, or nullopt when there really is no item.
    std::optional<std::string> lockedItemProblem() {
        GError* error = nullptr;
        // SECRET_SEARCH_UNLOCK is left out, so this search does not bring up another unlock
        // prompt. It asks for no secrets either, since the presence of an item is all that matters
        // here.
        GList* items = secret_password_search_sync(
            passwordSchema(), SECRET_SEARCH_ALL, m_cancellable, &error, "app", kAppAttribute,
            "user", m_user.c_str(), static_cast<const char*>(nullptr));
        if (error != nullptr) {
            return takeError(error, "the secret service did not answer");
        }
        bool found = items != nullptr;
        g_list_free_full(items, g_object_unref);
        if (found) {
            return std::string("the keyring that holds the remembered password is locked");
        }
        return std::nullopt;
    }

    void enqueue(std::function<void()> job) {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
        m_changed.notify_all();
    }

    // Posts a reply to the loop; it is dropped if the store is gone by the time it runs.
    void deliver(std::function<void()> reply) {
        // The lambda holds its own reference to the flag, so reading it is valid after the store
        // has been destroyed, and `reply` is then skipped.
        m_loop.post([live = m_live, reply = std::move(reply)]() mutable {
            if (live->load()) {
                reply();
            }
        });
    }

    void work() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            // Stopping ends the wait but not the loop: jobs still queued are run first, and the
            // thread returns once the queue is empty.
            m_changed.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty()) {
                return;  // stopping and nothing left
            }
            std::function<void()> job = std::move(m_jobs.front());
            m_jobs.pop_front();
            // Set under the same lock as the pop. Otherwise the destructor could see an empty
            // queue and take the store for idle while this job was about to run.
            m_busy = true;
            // A job can block for long on D-Bus, and holding the mutex would make enqueue() block
            // the loop thread with it.
            lock.unlock();
            job();
            lock.lock();
            m_busy = false;
            // Wakes the destructor, whose wait needs an empty queue and no running job.
            m_changed.notify_all();
        }
    }

    Loop& m_loop;
    const std::string m_user;
    // Shared with the posted replies; true until the destructor has joined the worker.
    std::shared_ptr<std::atomic<bool>> m_live;
    GCancellable* m_cancellable;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_jobs;
    bool m_busy = false;
    bool m_stopping = false;
    std::thread m_worker;  // last: starts after everything it uses exists
};

}  // namespace

std::unique_ptr<SecretStore> makeLibsecretStore(Loop& loop, std::string user) {
    return std::make_unique<LibsecretStore>(loop, std::move(user));
}

std::string currentUserName() {
    const char* name = g_get_user_name();
    // Building a std::string from a null pointer is undefined, so a missing name becomes an empty
    // string.
    return name != nullptr ? name : "";
}

}  // namespace kl
