// Console layer of orvex-mp4, Windows side: the console API for the
// terminal questions, file handles for sizes and identities (msvcrt's st_ino
// is always 0).
#include "orvex_mp4_console.h"

#include <windows.h>

#include <cerrno>
#include <cstdlib>

namespace orvex_cli {
namespace {

bool IsConsole(DWORD nStd) {
    // _isatty is true for NUL as well: only a console has a console mode.
    DWORD nMode = 0;
    return GetConsoleMode(GetStdHandle(nStd), &nMode) != 0;
}

// No access asked, every sharing mode granted: looking never disturbs a
// writer. FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened too.
HANDLE OpenToLook(const char* szPath, DWORD nAccess) {
    return CreateFileA(szPath, nAccess, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool InfoOf(const char* szPath, BY_HANDLE_FILE_INFORMATION* pInfo, bool* pDisk) {
    HANDLE h = OpenToLook(szPath, 0);
    if (h == INVALID_HANDLE_VALUE) return false;
    *pDisk = GetFileType(h) == FILE_TYPE_DISK;
    const bool bOk = GetFileInformationByHandle(h, pInfo) != 0;
    CloseHandle(h);
    return bOk;
}

uint64_t Join(DWORD nHigh, DWORD nLow) { return (static_cast<uint64_t>(nHigh) << 32) | nLow; }

bool IsDirectory(const BY_HANDLE_FILE_INFORMATION& info) {
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

int ErrnoOf(DWORD nError) {
    switch (nError) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    default:
        return EIO;
    }
}

} // namespace

bool StdinIsTerminal() { return IsConsole(STD_INPUT_HANDLE); }

bool StderrIsTerminal() { return IsConsole(STD_ERROR_HANDLE); }

bool PathExists(const char* szPath) { return GetFileAttributesA(szPath) != INVALID_FILE_ATTRIBUTES; }

bool PathSize(const char* szPath, uint64_t* pSize) {
    BY_HANDLE_FILE_INFORMATION info;
    bool bDisk = false;
    if (!InfoOf(szPath, &info, &bDisk)) return false;
    *pSize = Join(info.nFileSizeHigh, info.nFileSizeLow);
    return true;
}

bool RegularFileSize(const char* szPath, uint64_t* pSize) {
    BY_HANDLE_FILE_INFORMATION info;
    bool bDisk = false;
    if (!InfoOf(szPath, &info, &bDisk) || !bDisk || IsDirectory(info)) return false;
    *pSize = Join(info.nFileSizeHigh, info.nFileSizeLow);
    return true;
}

bool SameFile(const char* szA, const char* szB) {
    const FileStamp a = StampOf(szA);
    const FileStamp b = StampOf(szB);
    return a.bExists && b.bExists && a.nVolume == b.nVolume && a.nIndex == b.nIndex;
}

FileStamp StampOf(const char* szPath) {
    FileStamp f;
    BY_HANDLE_FILE_INFORMATION info;
    bool bDisk = false;
    f.bExists = InfoOf(szPath, &info, &bDisk);
    if (!f.bExists) return f;
    f.nVolume = info.dwVolumeSerialNumber;
    f.nIndex = Join(info.nFileIndexHigh, info.nFileIndexLow);
    f.nSize = Join(info.nFileSizeHigh, info.nFileSizeLow);
    // 100 ns units since 1601.
    const uint64_t nTicks = Join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
    f.nModified = static_cast<int64_t>(nTicks / 10000000u);
    f.nModifiedSub = static_cast<int64_t>(nTicks % 10000000u);
    return f;
}

bool SameStamp(const FileStamp& a, const FileStamp& b) {
    return a.bExists && b.bExists && a.nVolume == b.nVolume && a.nIndex == b.nIndex && a.nSize == b.nSize &&
           a.nModified == b.nModified && a.nModifiedSub == b.nModifiedSub;
}

InputHead ReadInputHead(const char* szPath, uint8_t* pBuf, size_t nMax) {
    InputHead r;
    // A pipe or device opens without waiting for a peer; only disk files are read.
    HANDLE h = OpenToLook(szPath, GENERIC_READ);
    if (h == INVALID_HANDLE_VALUE) {
        r.nOpenError = ErrnoOf(GetLastError());
        return r;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info)) {
        r.bDirectory = IsDirectory(info);
        r.bRegular = !r.bDirectory;
        if (r.bRegular) {
            DWORD nGot = 0;
            const DWORD nAsk = nMax > 0x7fffffffu ? 0x7fffffffu : static_cast<DWORD>(nMax);
            if (ReadFile(h, pBuf, nAsk, &nGot, nullptr)) {
                r.nGot = nGot;
            } else {
                r.nReadError = ErrnoOf(GetLastError());
            }
        }
    }
    CloseHandle(h);
    return r;
}

} // namespace orvex_cli
