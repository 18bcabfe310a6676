#include "runtime/elastic_thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/instant.h"
#include "runtime/parker.h"
#include "runtime/spin_wait.h"

namespace quorvel {

// A thread asleep in the pool, on its own stack; listed in State::idle until a submit takes
// it (setting `woken`) or it leaves the list itself.
struct IdleThread {
  Parker parker;
  bool woken = false;
};

struct ElasticThreadPool::State {
  State(std::string name, std::size_t max, std::chrono::nanoseconds keep)
      : thread_name(std::move(name)), max_threads(max), keep_alive(keep) {}

  const std::string thread_name;
  const std::size_t max_threads;
  const std::chrono::nanoseconds keep_alive;

  std::mutex mutex;
  std::deque<Job> queue;
  // queue.size(), written under the mutex and read without it by spinning threads.
  std::atomic<std::size_t> queued{0};
  std::list<std::thread> threads;    // live threads the pool will join or has to detach
  std::vector<IdleThread*> idle;     // a stack: the thread that went idle last is woken first
  std::size_t spinning = 0;          // threads polling `queued` before they sleep
  std::size_t waking = 0;            // threads woken by a submit that have not looked yet
  bool stopping = false;
};

namespace {

using State = ElasticThreadPool::State;

// Takes the job by value so that it is gone before the worker locks the pool again.
void run_and_release(Job job) noexcept { job.run(); }

// Sleeps until a submit or the pool's end wakes this thread, or the keep-alive passes with
// no job queued. False when the thread is to leave the pool. Called and returns locked.
bool sleep_while_idle(State& state, std::unique_lock<std::mutex>& lock) {
  IdleThread self;
  state.idle.push_back(&self);
  const std::optional<Instant> expiry = Instant::now().checked_add(Duration::from_chrono(state.keep_alive));
  const Deadline keep_alive = expiry ? Deadline::at(*expiry) : Deadline::never();
  while (!self.woken && !state.stopping) {
    lock.unlock();
    self.parker.park_until(keep_alive);
    lock.lock();
    if (keep_alive.reached() && !self.woken) break;
  }
  if (self.woken) {
    --state.waking;
    return true;
  }
  state.idle.erase(std::find(state.idle.begin(), state.idle.end(), &self));
  return state.stopping || !state.queue.empty();
}

void run_worker(std::shared_ptr<State> state, std::list<std::thread>::iterator self) {
  pthread_setname_np(pthread_self(), state->thread_name.c_str());
  SpinWait spin(kIdleSpin);
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (!state->queue.empty()) {
      Job job = std::move(state->queue.front());
      state->queue.pop_front();
      state->queued.store(state->queue.size(), std::memory_order_relaxed);
      lock.unlock();
      run_and_release(std::move(job));
      lock.lock();
      continue;
    }
    if (state->stopping) return;  // the pool's destructor joins or detaches this thread
    // A request's next job usually follows within microseconds: catching it spinning spares
    // the submitter a wake-up and this thread a sleep. A spinning thread counts as available.
    ++state->spinning;
    lock.unlock();
    spin.spin([&] { return state->queued.load(std::memory_order_relaxed) != 0; });
    lock.lock();
    --state->spinning;
    if (!state->queue.empty() || state->stopping) continue;
    if (!sleep_while_idle(*state, lock)) {
      // Idle past the keep-alive: leave the pool. Nobody will join this thread.
      self->detach();
      state->threads.erase(self);
      return;
    }
  }
}

}  // namespace

ElasticThreadPool::ElasticThreadPool(std::string thread_name, std::size_t max_threads,
                                     std::chrono::nanoseconds keep_alive)
    : state_(std::make_shared<State>(std::move(thread_name), max_threads, keep_alive)) {}

ElasticThreadPool::~ElasticThreadPool() {
  std::deque<Job> dropped;
  std::list<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->queue);
    state_->queued.store(0, std::memory_order_relaxed);
    threads.swap(state_->threads);
    // Each leaves the idle stack itself once it sees `stopping`.
    for (IdleThread* idle : state_->idle) idle->parker.unpark();
  }
  dropped.clear();
  for (std::thread& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      // The last owner let go from inside one of this pool's jobs.
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void ElasticThreadPool::submit(Job job) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) {
    lock.unlock();
    return;  // `job` is dropped on return
  }
  state_->queue.push_back(std::move(job));
  const std::size_t queued = state_->queue.size();
  state_->queued.store(queued, std::memory_order_relaxed);
  // Spinning threads and threads already woken take queued jobs when they look.
  if (queued <= state_->spinning + state_->waking) return;
  if (!state_->idle.empty()) {
    IdleThread* idle = state_->idle.back();
    state_->idle.pop_back();
    idle->woken = true;
    ++state_->waking;
    const Parker::PendingWake wake = idle->parker.notify();
    // After the unlock, so the woken thread does not find the lock still held.
    lock.unlock();
    wake.wake();
    note_woken_pool_thread();
    return;
  }
  if (state_->threads.size() >= state_->max_threads) return;  // a busy thread will take it
  note_woken_pool_thread();  // a new thread starts no sooner than a sleeping one wakes
  auto self = state_->threads.emplace(state_->threads.end());
  try {
    *self = std::thread(run_worker, state_, self);
  } catch (const std::system_error&) {
    state_->threads.erase(self);
    if (!state_->threads.empty()) return;
    // No thread exists to ever run it.
    Job orphan = std::move(state_->queue.back());
    state_->queue.pop_back();
    state_->queued.store(state_->queue.size(), std::memory_order_relaxed);
    lock.unlock();
  }
}

std::size_t ElasticThreadPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads.size();
}

}  // namespace quorvel
