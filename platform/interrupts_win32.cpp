// Interrupts, Windows side: the C runtime's signals.
#include "interrupts.h"

#include <signal.h>
#include <stdlib.h> // _exit

void PlatformOnInterrupt(void (*pfnHandler)(int)) {
    signal(SIGINT, pfnHandler);
    signal(SIGTERM, pfnHandler);
    signal(SIGBREAK, pfnHandler);
}

void PlatformHoldInterrupts() {}

void PlatformReleaseInterrupts() {}

void PlatformDieOf(int nSignal) { _exit(128 + nSignal); }
