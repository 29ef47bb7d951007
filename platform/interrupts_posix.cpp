// Interrupts, POSIX side.
#include "interrupts.h"

#include <signal.h>
#include <unistd.h>

namespace {

constexpr int kCaught[] = {SIGINT, SIGTERM, SIGHUP};

void InterruptSet(sigset_t* pSet) {
    sigemptyset(pSet);
    for (int n : kCaught) sigaddset(pSet, n);
}

// The mask in force before the hold. There is one slot, so holds don't nest: a second one would
// save the already blocked mask.
sigset_t gsHeldFrom;

} // namespace

void PlatformOnInterrupt(void (*pfnHandler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = pfnHandler;
    sa.sa_flags = SA_RESTART;
    // While the handler runs for one caught signal, the others wait.
    InterruptSet(&sa.sa_mask);
    for (int n : kCaught) sigaction(n, &sa, nullptr);
}

void PlatformHoldInterrupts() {
    sigset_t sSet;
    InterruptSet(&sSet);
    sigprocmask(SIG_BLOCK, &sSet, &gsHeldFrom);
}

void PlatformReleaseInterrupts() { sigprocmask(SIG_SETMASK, &gsHeldFrom, nullptr); }

void PlatformDieOf(int nSignal) {
    signal(nSignal, SIG_DFL);
    sigset_t sSet;
    sigemptyset(&sSet);
    sigaddset(&sSet, nSignal);
    raise(nSignal);
    // If the signal was blocked, as inside its own handler, raise left it pending and it strikes
    // here; _exit runs only if the process survives.
    sigprocmask(SIG_UNBLOCK, &sSet, nullptr);
    _exit(128 + nSignal);
}
