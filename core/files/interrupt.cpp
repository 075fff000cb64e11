#include "core/files/interrupt.h"

#include <cerrno>

namespace dakro {

namespace {

thread_local InterruptCheck current_check = nullptr;
thread_local WaitHook current_before = nullptr;
thread_local WaitHook current_after = nullptr;

}  // namespace

InterruptScope::InterruptScope(InterruptCheck check, WaitHook before_wait, WaitHook after_wait)
    : previous_check_(current_check),
      previous_before_(current_before),
      previous_after_(current_after) {
    current_check = check;
    current_before = before_wait;
    current_after = after_wait;
}

InterruptScope::~InterruptScope() {
    current_check = previous_check_;
    current_before = previous_before_;
    current_after = previous_after_;
}

void check_interrupt() {
    if (current_check != nullptr) current_check();
}

OutsideWait::OutsideWait() : after_(current_before != nullptr ? current_after : nullptr) {
    if (current_before != nullptr) current_before();
}

OutsideWait::~OutsideWait() {
    const int error = errno;
    if (after_ != nullptr) after_();
    errno = error;
}

}  // namespace dakro
