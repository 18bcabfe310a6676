// ElasticThreadPool: threads started on demand up to a bound, each named, idle ones reaped
// after a keep-alive; jobs wait in arrival order while every allowed thread is busy. An
// idle thread sleeps on its own Parker, and a new job wakes the one that went idle last
// (its caches are the warmest). The pool's state is shared with its threads, so the last
// owner may drop the pool from one of its own threads: that thread is detached instead of
// joining itself. State::mutex guards the queue, the thread list, the idle stack and the
// counters.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "runtime/job.h"

namespace quorvel {

class ElasticThreadPool {
 public:
  ElasticThreadPool(std::string thread_name, std::size_t max_threads, std::chrono::nanoseconds keep_alive);
  ElasticThreadPool(const ElasticThreadPool&) = delete;
  ElasticThreadPool& operator=(const ElasticThreadPool&) = delete;
  // Drops the queued jobs (each reports that it never ran) and waits for the running ones.
  ~ElasticThreadPool();

  // Queues the job, starting a thread when none is idle and the bound allows. When no
  // thread can run it (the pool is stopping, or no thread exists and none can be started),
  // the job is dropped.
  void submit(Job job);
  std::size_t thread_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvel
