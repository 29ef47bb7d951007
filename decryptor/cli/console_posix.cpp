// Console layer of varnel-decrypt, POSIX side.
#include "console.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace varnel_cli {
namespace {

// The terminal's settings while echo is off, so that a signal puts them back.
struct termios gsSavedTerm;
volatile sig_atomic_t gbEchoOff = 0;

} // namespace

int StdinDescriptor()
{
    return STDIN_FILENO;
}

int OpenForReading(const char* szPath)
{
    return open(szPath, O_RDONLY | O_CLOEXEC);
}

void CloseDescriptor(int fd)
{
    close(fd);
}

int ReadByte(int fd, char* pc)
{
    for (;;) {
        const ssize_t k = read(fd, pc, 1);
        if (k < 0 && errno == EINTR) {
            continue;
        }
        return k < 0 ? -1 : static_cast<int>(k);
    }
}

bool StdinIsTerminal()
{
    return isatty(STDIN_FILENO) != 0;
}

bool EchoOff()
{
    struct termios sTerm;
    if (tcgetattr(STDIN_FILENO, &sTerm) != 0) {
        return false;
    }
    gsSavedTerm = sTerm;
    sTerm.c_lflag &= static_cast<tcflag_t>(~ECHO);
    sTerm.c_lflag |= ECHONL;
    gbEchoOff = tcsetattr(STDIN_FILENO, TCSAFLUSH, &sTerm) == 0;
    return gbEchoOff != 0;
}

void EchoRestore()
{
    if (gbEchoOff) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &gsSavedTerm);
        gbEchoOff = 0;
    }
}

bool PathExists(const char* szPath)
{
    struct stat st;
    return lstat(szPath, &st) == 0;
}

bool PathIsStandardOutput(const char* szPath)
{
    struct stat a {};
    struct stat b {};
    return fstat(STDOUT_FILENO, &a) == 0 && stat(szPath, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace varnel_cli
