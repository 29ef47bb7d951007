// Console layer of varnel-decrypt, Windows side: the console API for the
// echo, binary reads.
#include "console.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace varnel_cli {
namespace {

DWORD gnSavedMode = 0;
volatile LONG gbEchoOff = 0;

bool IdOf(HANDLE h, BY_HANDLE_FILE_INFORMATION* pInfo)
{
    return h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, pInfo);
}

} // namespace

int StdinDescriptor()
{
    // Bytes as they come: no CR LF folding, no end at a Ctrl+Z byte.
    _setmode(_fileno(stdin), _O_BINARY);
    return _fileno(stdin);
}

int OpenForReading(const char* szPath)
{
    return _open(szPath, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

void CloseDescriptor(int fd)
{
    _close(fd);
}

int ReadByte(int fd, char* pc)
{
    for (;;) {
        const int k = _read(fd, pc, 1);
        if (k < 0 && errno == EINTR) {
            continue;
        }
        return k < 0 ? -1 : k;
    }
}

bool StdinIsTerminal()
{
    // _isatty is true for NUL as well: only a console has a console mode.
    DWORD nMode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &nMode) != 0;
}

bool EchoOff()
{
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    DWORD nMode = 0;
    if (!GetConsoleMode(h, &nMode)) {
        return false;
    }
    gnSavedMode = nMode;
    gbEchoOff = SetConsoleMode(h, nMode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
    return gbEchoOff != 0;
}

void EchoRestore()
{
    if (gbEchoOff) {
        SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), gnSavedMode);
        gbEchoOff = 0;
        // The console shows no line end for the line typed without echo.
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), "\r\n", 2, nullptr, nullptr);
    }
}

bool PathExists(const char* szPath)
{
    return GetFileAttributesA(szPath) != INVALID_FILE_ATTRIBUTES;
}

bool PathIsStandardOutput(const char* szPath)
{
    BY_HANDLE_FILE_INFORMATION a;
    BY_HANDLE_FILE_INFORMATION b;
    if (!IdOf(GetStdHandle(STD_OUTPUT_HANDLE), &a)) {
        return false;
    }
    HANDLE h = CreateFileA(szPath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool bInfo = IdOf(h, &b);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
    }
    return bInfo && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

} // namespace varnel_cli
