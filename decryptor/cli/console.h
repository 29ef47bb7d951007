// Console layer of varnel-decrypt: the terminal, the byte reads, the
// interrupts and the few path checks whose form differs between POSIX
// (console_posix.cpp: termios, signals) and Windows (console_win32.cpp: the
// console API, the C runtime's signals). Paths are narrow strings.
#pragma once

namespace varnel_cli {

// Standard input as a descriptor, and a file opened for reading raw bytes
// (-1 when it cannot be opened).
int StdinDescriptor();
int OpenForReading(const char* szPath);
void CloseDescriptor(int fd);
// One byte: 1 read, 0 at the end, -1 on an error (interrupted reads retried).
int ReadByte(int fd, char* pc);

// Standard input is a terminal (a console on Windows) a person types at.
bool StdinIsTerminal();
// Echo of standard input off (the line end still shown), and back on. The
// restore is safe in an interrupt handler.
bool EchoOff();
void EchoRestore();

// Something is at the path (links not followed).
bool PathExists(const char* szPath);
// The path names the file this process's standard output goes to.
bool PathIsStandardOutput(const char* szPath);
// Removes a file; safe in an interrupt handler.
void RemoveFileNow(const char* szPath);

// Interrupts: SIGINT, SIGTERM and SIGHUP on POSIX; Ctrl+C, Ctrl+Break and a
// closed console window on Windows. The handler gets the signal number.
void CatchInterrupts(void (*pfnHandler)(int));
// While held, an interrupt waits (POSIX: the signals are blocked).
void HoldInterrupts();
void ReleaseInterrupts();
// Ends the process as the interrupt would have, echo restored first:
// the default action again, or exit status 128 + nSignal.
[[noreturn]] void DieOf(int nSignal);

} // namespace varnel_cli
