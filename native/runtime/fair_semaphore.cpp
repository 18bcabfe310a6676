/*
 * Implements FairSemaphore as an intrusive FIFO of Acquire steps: an Acquire takes a free permit
 * when built or links itself at the tail, release_one either raises the free count or unlinks the
 * head, marks it Granted and unparks it, and close marks every queued waiter Closed. An Acquire's
 * destructor unlinks a waiting entry or passes an untaken grant on, so a waiter that gives up
 * never loses a permit.
 */
#include "runtime/fair_semaphore.h"

namespace quorvel {

namespace {

class SemaphoreClosed final : public ErrorSource {
 public:
  std::string display() const override { return "semaphore closed"; }
  std::string debug() const override { return "SemaphoreClosed"; }
};

}  // namespace

std::shared_ptr<FairSemaphore> FairSemaphore::create(std::size_t permits) {
  return std::shared_ptr<FairSemaphore>(new FairSemaphore(permits));
}

FairSemaphore::Permit& FairSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    semaphore_ = std::move(other.semaphore_);
  }
  return *this;
}

void FairSemaphore::Permit::release() noexcept {
  if (semaphore_ == nullptr) return;
  // Emptied before release_one runs so the permit cannot be given back twice; the local keeps the
  // semaphore alive through the call.
  std::shared_ptr<FairSemaphore> semaphore = std::move(semaphore_);
  semaphore->release_one();
}

FairSemaphore::Acquire::Acquire(std::shared_ptr<FairSemaphore> semaphore, Parker& parker)
    : semaphore_(std::move(semaphore)), parker_(&parker) {
  FairSemaphore& owner = *semaphore_;
  std::lock_guard lock(owner.mutex_);
  if (owner.closed_) {
    state_ = State::Closed;
  } else if (owner.available_ > 0) {
    --owner.available_;
    state_ = State::Granted;
  } else {
    prev_ = owner.tail_;
    (prev_ != nullptr ? prev_->next_ : owner.head_) = this;
    owner.tail_ = this;
    queued_ = true;
  }
}

FairSemaphore::Acquire::~Acquire() {
  if (semaphore_ == nullptr) return;
  FairSemaphore& owner = *semaphore_;
  // Never queued: only a permit granted when built and never taken has to go back.
  if (!queued_) {
    if (state_ == State::Granted) owner.release_one();
    return;
  }
  std::unique_lock lock(owner.mutex_);
  // Still Waiting means still linked, so its neighbours or head_/tail_ are patched around it;
  // Closed was already unlinked by close, and Taken handed its permit to a Permit.
  if (state_ == State::Waiting) {
    (prev_ != nullptr ? prev_->next_ : owner.head_) = next_;
    (next_ != nullptr ? next_->prev_ : owner.tail_) = prev_;
  } else if (state_ == State::Granted) {
    // Granted after the waiter gave up: the permit goes to whoever is next.
    lock.unlock();
    // Outside the lock, because release_one locks mutex_ itself.
    owner.release_one();
  }
}

bool FairSemaphore::Acquire::poll() {
  // An unqueued step was settled when built, as Granted or Closed, so it is ready without a lock.
  if (!queued_) return true;
  std::lock_guard lock(semaphore_->mutex_);
  return state_ != State::Waiting;
}

std::optional<FairSemaphore::Permit> FairSemaphore::Acquire::take() {
  std::unique_lock lock(semaphore_->mutex_, std::defer_lock);
  // A queued step's state_ can be changed by release_one or close on another thread, so it is read
  // under the lock.
  if (queued_) lock.lock();
  if (state_ != State::Granted) return std::nullopt;
  state_ = State::Taken;
  return Permit(semaphore_);
}

FairSemaphore::TryAcquire FairSemaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (closed_) return {std::nullopt, true};
  if (available_ == 0) return {std::nullopt, false};
  --available_;
  return {Permit(shared_from_this()), false};
}

std::optional<FairSemaphore::Permit> FairSemaphore::acquire() {
  Parker parker;
  Acquire acquire(shared_from_this(), parker);
  // A closed semaphore also makes the step ready; take then returns none.
  park_until_ready(parker, acquire);
  return acquire.take();
}

void FairSemaphore::close() noexcept {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (Acquire* waiter = head_; waiter != nullptr;) {
    Acquire* next = waiter->next_;
    // Cleared so the list is gone before head_ and tail_ are reset.
    waiter->prev_ = waiter->next_ = nullptr;
    waiter->state_ = Acquire::State::Closed;
    waiter->parker_->unpark();
    waiter = next;
  }
  head_ = tail_ = nullptr;
}

bool FairSemaphore::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t FairSemaphore::available_permits() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void FairSemaphore::release_one() noexcept {
  std::lock_guard lock(mutex_);
  // With no waiter the permit becomes free; otherwise it goes straight to the head, so available_
  // stays 0 and a try_acquire cannot take it first.
  if (head_ == nullptr) {
    ++available_;
    return;
  }
  Acquire* first = head_;
  head_ = first->next_;
  (head_ != nullptr ? head_->prev_ : tail_) = nullptr;
  first->next_ = nullptr;
  first->state_ = Acquire::State::Granted;
  first->parker_->unpark();
}

std::shared_ptr<const ErrorSource> semaphore_closed_error() {
  // Never destroyed: pool threads may still wait on semaphores while the process exits.
  static const std::shared_ptr<const ErrorSource>& closed =
      *new std::shared_ptr<const ErrorSource>(std::make_shared<SemaphoreClosed>());
  return closed;
}

}  // namespace quorvel
