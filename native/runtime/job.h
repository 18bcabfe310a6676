// Job: one move-only unit of work for a thread pool, type-erased. A pool runs it at most
// once; one destroyed without running is simply released, and the packaged tasks of
// join_handle.h report that to their waiter. Not shared.
#pragma once

#include <memory>
#include <utility>

namespace quorvel {

class Job {
 public:
  template <typename F>
  explicit Job(F work) : impl_(std::make_unique<Impl<F>>(std::move(work))) {}

  void run() noexcept { impl_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() noexcept = 0;
  };
  template <typename F>
  struct Impl final : Base {
    explicit Impl(F work) : work(std::move(work)) {}
    void run() noexcept override { work(); }
    F work;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace quorvel
