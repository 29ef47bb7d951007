// Console layer of varnel-decrypt: the terminal, the byte reads and the few
// path checks whose form differs between POSIX (console_posix.cpp: termios)
// and Windows (console_win32.cpp: the console API). The interrupts are the
// platform layer's (interrupts.h). Paths are narrow strings.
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

} // namespace varnel_cli
