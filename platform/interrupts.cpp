// The temporary file an interrupt removes before it ends the program.
#include "interrupts.h"

#include <limits.h>
#include <signal.h>
#include <string.h>

#include "platform.h"

namespace {

// 1 while gszTemp is to be removed on an interrupt, 2 while it takes the
// output's place (the interrupt then waits for the end of the call), 0
// without one.
char gszTemp[PATH_MAX];
volatile sig_atomic_t gnTempState = 0;
volatile sig_atomic_t gnPendingSignal = 0;
void (*gpfnLast)() = nullptr;

[[noreturn]] void End(int nSignal) {
    if (gpfnLast) gpfnLast();
    PlatformDieOf(nSignal);
}

// Async-signal-safe: removes the temporary file and ends by the signal.
void OnSignal(int nSignal) {
    if (gnTempState == 2) {
        gnPendingSignal = nSignal;
        return;
    }
    if (gnTempState == 1) PlatformRemove(gszTemp);
    End(nSignal);
}

} // namespace

void PlatformCatchInterrupts(void (*pfnLast)()) {
    gpfnLast = pfnLast;
    PlatformOnInterrupt(OnSignal);
}

// The name is copied with the interrupts held.
void PlatformGuardTempFile(void*, const char* szPath) {
    PlatformHoldInterrupts();
    if (szPath && strlen(szPath) < sizeof gszTemp) {
        strcpy(gszTemp, szPath);
        gnTempState = 1;
    } else {
        gnTempState = 2;
    }
    PlatformReleaseInterrupts();
}

void PlatformEndTempGuard() {
    gnTempState = 0;
    if (gnPendingSignal != 0) End(gnPendingSignal);
}
