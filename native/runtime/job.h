// Job: one move-only unit of work for a thread pool, type-erased. A pool runs it at most
// once; one released without running is abandoned, which a body that owes someone a result
// hears through abandon() (the packaged jobs of runtime.h report it to their waiter, and
// the tasks of join_handle.h do so when destroyed). Not shared.
#pragma once

#include <memory>
#include <utility>

namespace quorvel {

class Job {
 public:
  // What a job runs. The pool's last owner may be the job itself, so a body is shared:
  // a packaged job's body is also its result slot, one allocation for both.
  struct Body {
    virtual ~Body() = default;
    virtual void run() noexcept = 0;
    // Called once, instead of run(), when the job is released without having run.
    virtual void abandon() noexcept {}
  };

  template <typename F>
  explicit Job(F work) : body_(std::make_shared<Closure<F>>(std::move(work))) {}
  explicit Job(std::shared_ptr<Body> body) noexcept : body_(std::move(body)) {}
  Job(Job&&) noexcept = default;
  Job& operator=(Job&& other) noexcept {
    if (this != &other) {
      abandon();
      body_ = std::move(other.body_);
    }
    return *this;
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() { abandon(); }

  void run() noexcept {
    std::shared_ptr<Body> body = std::move(body_);
    body->run();
  }

 private:
  template <typename F>
  struct Closure final : Body {
    explicit Closure(F work) : work(std::move(work)) {}
    void run() noexcept override { work(); }
    F work;
  };

  void abandon() noexcept {
    if (std::shared_ptr<Body> body = std::move(body_)) body->abandon();
  }

  std::shared_ptr<Body> body_;
};

}  // namespace quorvel
