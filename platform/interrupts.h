// Interrupts of the command-line programs (SIGINT, SIGTERM and SIGHUP on
// POSIX; Ctrl+C, Ctrl+Break and a closed console window on Windows) and the
// library's temporary file they remove before they end the program.
// interrupts.cpp keeps the temporary file; interrupts_posix.cpp and
// interrupts_win32.cpp catch, hold and end.
#pragma once

// From now on an interrupt removes the guarded temporary file and ends the
// program as its signal would have; pfnLast (or null) runs first and must be
// safe in an interrupt handler (a terminal's echo put back).
void PlatformCatchInterrupts(void (*pfnLast)());
// The libraries' temporary-file callback: szPath is the file to remove on an
// interrupt, null while the file takes the output's place (an interrupt then
// waits for PlatformEndTempGuard, so the result is not cut short).
void PlatformGuardTempFile(void* pUser, const char* szPath);
// The call is over: no file is guarded, and an interrupt that waited ends
// the program now.
void PlatformEndTempGuard();

// The steps of each side.
// Calls pfnHandler with the signal number on an interrupt.
void PlatformOnInterrupt(void (*pfnHandler)(int));
// While held, an interrupt waits (POSIX: the signals are blocked; Windows
// calls the handler on the console's own thread, outside the main flow, so
// there is no mask to hold it with and the guard's state keeps the two apart).
void PlatformHoldInterrupts();
void PlatformReleaseInterrupts();
// Ends the process as the interrupt would have: the default action again,
// or exit status 128 + nSignal.
[[noreturn]] void PlatformDieOf(int nSignal);
