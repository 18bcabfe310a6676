/*
 * Keeps a doubly linked list of registered waiters under one mutex; notify_waiters empties it,
 * marking and unparking each entry.
 */
#include "runtime/notify.h"

namespace quorvel {

void Notify::notify_waiters() noexcept {
  std::lock_guard lock(mutex_);
  for (Waiter* waiter = head_; waiter != nullptr;) {
    Waiter* next = waiter->next_;
    // The waiter is unlinked and flagged before its unpark, so its destructor later finds linked_
    // false and leaves the emptied list alone.
    waiter->prev_ = waiter->next_ = nullptr;
    waiter->linked_ = false;
    waiter->notified_ = true;
    waiter->parker_.unpark();
    waiter = next;
  }
  head_ = tail_ = nullptr;
}

// The new waiter is appended at the tail, so waiters are woken in registration order.
Notify::Waiter::Waiter(Notify& notify, Parker& parker) : notify_(notify), parker_(parker) {
  std::lock_guard lock(notify_.mutex_);
  prev_ = notify_.tail_;
  if (prev_ != nullptr) {
    prev_->next_ = this;
  } else {
    notify_.head_ = this;
  }
  notify_.tail_ = this;
  linked_ = true;
}

Notify::Waiter::~Waiter() {
  std::lock_guard lock(notify_.mutex_);
  if (!linked_) return;
  (prev_ != nullptr ? prev_->next_ : notify_.head_) = next_;
  (next_ != nullptr ? next_->prev_ : notify_.tail_) = prev_;
}

bool Notify::Waiter::poll() {
  std::lock_guard lock(notify_.mutex_);
  return notified_;
}

}  // namespace quorvel
