/*
 * Keeps each thread's interrupt check in a thread-local slot; each InterruptScope saves and
 * restores it, so scopes nest.
 */
#include "core/interrupt.h"

namespace dakro {

namespace {

thread_local InterruptCheck current_check = nullptr;

}  // namespace

InterruptScope::InterruptScope(InterruptCheck check) : previous_(current_check) {
    current_check = check;
}

InterruptScope::~InterruptScope() { current_check = previous_; }

void check_interrupt() {
    if (current_check != nullptr) current_check();
}

}  // namespace dakro
