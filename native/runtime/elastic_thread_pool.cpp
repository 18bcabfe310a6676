#include "runtime/elastic_thread_pool.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "runtime/spin_wait.h"

namespace quorvel {

struct ElasticThreadPool::State {
  State(std::string name, std::size_t max, std::chrono::nanoseconds keep)
      : thread_name(std::move(name)), max_threads(max), keep_alive(keep) {}

  const std::string thread_name;
  const std::size_t max_threads;
  const std::chrono::nanoseconds keep_alive;

  std::mutex mutex;
  std::condition_variable work;
  std::deque<Job> queue;
  // queue.size(), written under the mutex and read without it by spinning threads.
  std::atomic<std::size_t> queued{0};
  std::list<std::thread> threads;  // live threads the pool will join or has to detach
  std::size_t spinning = 0;        // threads polling `queued` before they sleep
  std::size_t idle = 0;            // threads asleep on `work`
  bool stopping = false;
};

namespace {

using State = ElasticThreadPool::State;

// Takes the job by value so that it is gone before the worker locks the pool again.
void run_and_release(Job job) noexcept { job.run(); }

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
    ++state->idle;
    bool woken = state->work.wait_for(lock, state->keep_alive,
                                      [&] { return !state->queue.empty() || state->stopping; });
    --state->idle;
    if (!woken) {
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
    state_->work.notify_all();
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
  if (queued <= state_->spinning) return;  // a spinning thread takes it when it looks
  if (queued <= state_->spinning + state_->idle) {
    // After the unlock, so the woken thread does not find the lock still held.
    lock.unlock();
    state_->work.notify_one();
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
