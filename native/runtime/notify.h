// Notify: wakes the waiters registered at the moment notify_waiters() runs and keeps no
// permit for later ones. A waiter registers when it is built, so "register, then read the
// state, then wait" loses no wake-up. mutex_ guards the waiter list and each waiter's flag;
// wake-ups are sent under it, and poll() reads under it, so a waiter that saw its flag may
// destroy its Parker at once.
#pragma once

#include <mutex>

#include "runtime/parker.h"

namespace quorvel {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_waiters() noexcept;

  // One registration: a step that completes when a notify_waiters() after its creation ran.
  class Waiter {
   public:
    Waiter(Notify& notify, Parker& parker);
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter();

    bool poll();

   private:
    friend class Notify;
    Notify& notify_;
    Parker& parker_;
    Waiter* prev_ = nullptr;
    Waiter* next_ = nullptr;
    bool linked_ = false;
    bool notified_ = false;
  };

 private:
  std::mutex mutex_;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

}  // namespace quorvel
