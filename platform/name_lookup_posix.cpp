#include "platform/name_lookup.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <memory>
#include <new>

#include <sys/socket.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/thread.h"

// One question and, once done, its answer; shared by the pool's thread and
// the one that asked, which either waits for done or, from an event loop,
// is told by a byte on notify.
struct name_lookup_job {
    std::string host;
    std::uint16_t port = 0;
    std::vector<socket_address> found;
    bool ok = false;
    bool done = false;
    int notify = -1;  // the write end of the asker's pair; -1: the asker waits
    ~name_lookup_job() {
        if (notify >= 0) close(notify);
    }
};

namespace {

struct cached_answer {
    std::vector<socket_address> addresses;
    std::int64_t until_ms = 0;  // on the monotonic clock
};

}  // namespace

struct name_lookups {
    name_resolver resolver = nullptr;
    std::int64_t max_age_ms = 0;
    // Held to queue a question, take one, give an answer or read the cache;
    // once per look-up, never while a name is being resolved.
    std::mutex lock;
    std::condition_variable asked;
    std::condition_variable answered;
    std::deque<std::shared_ptr<name_lookup_job>> queue;
    std::map<std::string, cached_answer> cache;  // by "host port", the host in lower case
};

namespace {

std::string cache_key(const std::string& host, std::uint16_t port) {
    std::string key = host;
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key + " " + std::to_string(port);
}

void lookup_thread(void* argument) {
    name_lookups& pool = *static_cast<name_lookups*>(argument);
    for (;;) {
        std::unique_lock<std::mutex> hold(pool.lock);
        pool.asked.wait(hold, [&] { return !pool.queue.empty(); });
        const std::shared_ptr<name_lookup_job> held = pool.queue.front();
        name_lookup_job& job = *held;
        pool.queue.pop_front();
        hold.unlock();
        std::vector<socket_address> found;
        const bool ok = pool.resolver(job.host, job.port, found);
        hold.lock();
        job.found = std::move(found);
        job.ok = ok;
        job.done = true;
        // Notified under the lock: the asking thread may end the job's life
        // as soon as it sees done.
        pool.answered.notify_all();
        if (job.notify >= 0) {
            const char done = 1;
            // A closed reading end only means the asker went away.
            (void)send(job.notify, &done, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
}

// The oldest answers go first when the cache is full; expired ones always.
void make_room(name_lookups& pool, std::int64_t now) {
    for (auto i = pool.cache.begin(); i != pool.cache.end();) {
        i = i->second.until_ms <= now ? pool.cache.erase(i) : std::next(i);
    }
    while (pool.cache.size() >= NAME_CACHE_ENTRIES) {
        auto oldest = pool.cache.begin();
        for (auto i = pool.cache.begin(); i != pool.cache.end(); ++i) {
            if (i->second.until_ms < oldest->second.until_ms) oldest = i;
        }
        pool.cache.erase(oldest);
    }
}

bool cached(name_lookups& pool, const std::string& key, std::vector<socket_address>& out) {
    const auto found = pool.cache.find(key);
    if (found == pool.cache.end()) return false;
    if (found->second.until_ms <= monotonic_milliseconds()) {
        pool.cache.erase(found);
        return false;
    }
    out.insert(out.end(), found->second.addresses.begin(), found->second.addresses.end());
    return true;
}

}  // namespace

name_lookups* name_lookups_create(int threads, int max_age_seconds, name_resolver resolver) {
    auto* pool = new (std::nothrow) name_lookups;
    if (pool == nullptr) return nullptr;
    pool->resolver = resolver;
    pool->max_age_ms = static_cast<std::int64_t>(max_age_seconds) * 1000;
    int started = 0;
    for (int i = 0; i < threads; ++i) {
        if (start_thread(lookup_thread, pool)) ++started;
    }
    // Without a thread the pool cannot end; it is kept, unused.
    return started > 0 ? pool : nullptr;
}

namespace {

// A pool handed in in place of the system's; null: the system's.
std::atomic<name_lookups*> chosen_pool{nullptr};

}  // namespace

name_lookups* process_name_lookups() {
    name_lookups* const chosen = chosen_pool.load();
    if (chosen != nullptr) return chosen;
    static name_lookups* const pool = name_lookups_create(NAME_LOOKUP_THREADS, NAME_CACHE_SECONDS, resolve_host_addresses);
    return pool;
}

void use_process_name_lookups(name_lookups* pool) { chosen_pool.store(pool); }

namespace {

// Keeps a fresh answer for the pool's age; the lock is held.
void keep_answer(name_lookups& pool, const std::string& key, const std::vector<socket_address>& found) {
    if (pool.max_age_ms <= 0) return;
    const std::int64_t now = monotonic_milliseconds();
    make_room(pool, now);
    pool.cache[key] = cached_answer{found, now + pool.max_age_ms};
}

}  // namespace

bool look_up_host(name_lookups* pool, const std::string& host, std::uint16_t port, std::vector<socket_address>& out) {
    if (pool == nullptr) return false;
    const std::string key = cache_key(host, port);
    auto job = std::make_shared<name_lookup_job>();
    job->host = host;
    job->port = port;
    std::unique_lock<std::mutex> hold(pool->lock);
    if (cached(*pool, key, out)) return true;
    pool->queue.push_back(job);
    pool->asked.notify_one();
    pool->answered.wait(hold, [&] { return job->done; });
    if (!job->ok) return false;
    keep_answer(*pool, key, job->found);
    out.insert(out.end(), job->found.begin(), job->found.end());
    return true;
}

int start_host_lookup(name_lookups* pool, const std::string& host, std::uint16_t port, pending_lookup& p,
                      std::vector<socket_address>& out) {
    if (pool == nullptr) return LOOKUP_FAILED;
    const std::string key = cache_key(host, port);
    std::unique_lock<std::mutex> hold(pool->lock);
    if (cached(*pool, key, out)) return LOOKUP_ANSWERED;
    hold.unlock();
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) return LOOKUP_FAILED;
    auto job = std::make_shared<name_lookup_job>();
    job->host = host;
    job->port = port;
    job->notify = ends[1];
    p.ready = ends[0];
    p.job = job;
    hold.lock();
    pool->queue.push_back(job);
    pool->asked.notify_one();
    return LOOKUP_UNDER_WAY;
}

bool finish_host_lookup(name_lookups* pool, pending_lookup& p, std::vector<socket_address>& out) {
    if (pool == nullptr || !p.job) return false;
    const std::shared_ptr<name_lookup_job> job = std::move(p.job);
    const std::lock_guard<std::mutex> hold(pool->lock);
    if (!job->done || !job->ok) return false;
    keep_answer(*pool, cache_key(job->host, job->port), job->found);
    out.insert(out.end(), job->found.begin(), job->found.end());
    return true;
}
