/*
 * Installs per-thread hooks for a scope's lifetime, restoring the earlier ones, and runs them
 * between steps and around waits.
 */
#include "core/files/interrupt.h"

#include <cerrno>

namespace dakro {

namespace {

// Thread-local: a scope never changes another thread's hooks.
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

WaitHook before_wait() {
    if (current_before == nullptr) return nullptr;
    current_before();
    return current_after;
}

void after_wait(WaitHook after) {
    // Saved and restored, so the hook cannot overwrite the wait's errno that the caller checks
    // next.
    const int error = errno;
    if (after != nullptr) after();
    errno = error;
}

}  // namespace dakro
