// Platform layer, Windows side: the A functions of the Win32 API over the
// host's narrow (ANSI code page) paths. Identity is the volume serial number
// and file index (msvcrt's st_ino is always 0).
#include "platform.h"

#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kCopyChunk = 1u << 20;

// Callers branch on some of these: ENOENT lets ReplaceFileOpen make a new file, and EEXIST makes
// CreateTemp try another name. A code not listed becomes EIO.
int ErrnoOf(DWORD n) {
    switch (n) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    default: return EIO;
    }
}

// Call it right after the failure, before CloseHandle or another API call can replace the last
// error.
void SetErrno() { errno = ErrnoOf(GetLastError()); }

bool FromHandle(HANDLE h, PlatformFileInfo* pInfo) {
    *pInfo = PlatformFileInfo{};
    // FILE_TYPE_UNKNOWN is also what a failed call returns; only the last error tells the two
    // apart.
    const DWORD nType = GetFileType(h);
    if (nType != FILE_TYPE_DISK) {
        // A console, the NUL device or a pipe: no length, no file identity.
        return nType != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
    }
    BY_HANDLE_FILE_INFORMATION st;
    if (!GetFileInformationByHandle(h, &st)) return false;
    pInfo->bDirectory = (st.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    pInfo->bRegular = !pInfo->bDirectory;
    // A directory gets its volume and index below too, but stays unidentified, so PlatformPathIs
    // does not match it.
    pInfo->bIdentified = pInfo->bRegular;
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // High 1 and low 0 give 4294967296.
    pInfo->nSize = pInfo->bRegular ? (static_cast<uint64_t>(st.nFileSizeHigh) << 32) | st.nFileSizeLow : 0;
    pInfo->nVolume = st.dwVolumeSerialNumber;
    pInfo->nIndex = (static_cast<uint64_t>(st.nFileIndexHigh) << 32) | st.nFileIndexLow;
    pInfo->nLinks = st.nNumberOfLinks;
    return true;
}

HANDLE OpenForQuery(const char* szPath) {
    // No access asked, every sharing mode granted: looking never disturbs a
    // writer, and a file another program holds open still answers.
    // FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened too; reparse
    // points (symbolic links, junctions) are followed.
    return CreateFileA(szPath, 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The descriptor still owns the handle; callers must not close it.
HANDLE HandleOfFd(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

} // namespace

bool PlatformStat(const char* szPath, PlatformFileInfo* pInfo) {
    if (!szPath || szPath[0] == '\0') return false;
    HANDLE h = OpenForQuery(szPath);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool bOk = FromHandle(h, pInfo);
    CloseHandle(h);
    return bOk;
}

bool PlatformStatFile(FILE* pFile, PlatformFileInfo* pInfo) {
    if (!pFile) return false;
    // The handle stays the stream's own, so unlike in PlatformStat it is not closed.
    const intptr_t nHandle = _get_osfhandle(_fileno(pFile));
    return nHandle != -1 && FromHandle(reinterpret_cast<HANDLE>(nHandle), pInfo);
}

bool PlatformPathIs(const char* szPath, uint64_t nVolume, uint64_t nIndex) {
    PlatformFileInfo st;
    // Without bIdentified, a device, whose volume and index are left at 0, would match a pair of
    // zeros.
    return PlatformStat(szPath, &st) && st.bIdentified && st.nVolume == nVolume && st.nIndex == nIndex;
}

// The runtime takes the size first, the reverse of aligned_alloc.
void* PlatformAlignedAlloc(size_t nAlign, size_t nSize) { return _aligned_malloc(nSize, nAlign); }

void PlatformAlignedFree(void* p) { _aligned_free(p); }

size_t PlatformDirLength(const char* szPath) {
    size_t nDir = 0;
    for (size_t i = 0; szPath[i]; ++i) {
        // A colon counts only as the second character. "C:\dir\f" gives 7, "C:f" gives 2 and "f"
        // gives 0.
        if (szPath[i] == '\\' || szPath[i] == '/' || (i == 1 && szPath[i] == ':')) nDir = i + 1;
    }
    return nDir;
}

bool PlatformResolveOutputPath(const char* szPath, char* szOut) {
    // The attributes are those of the link itself, not of its target, so the reparse bit shows
    // here. A missing or ordinary name is passed on as given.
    const DWORD nAttr = GetFileAttributesA(szPath);
    if (nAttr == INVALID_FILE_ATTRIBUTES || (nAttr & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return PlatformCopyPath(szOut, szPath);
    HANDLE h = OpenForQuery(szPath);
    if (h == INVALID_HANDLE_VALUE) return PlatformCopyPath(szOut, szPath); // a link to nothing yet: made through it
    char szFinal[PATH_MAX + 8];
    // On success n is the length without the terminator; when the buffer is too small it is the
    // size needed, hence the test for n >= sizeof szFinal. The 8 extra bytes leave room for the
    // prefix stripped below.
    const DWORD n = GetFinalPathNameByHandleA(h, szFinal, sizeof szFinal, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(h);
    if (n == 0 || n >= sizeof szFinal) {
        errno = ENAMETOOLONG;
        return false;
    }
    // "\\?\C:\dir\name" names the same file as "C:\dir\name".
    return PlatformCopyPath(szOut, strncmp(szFinal, "\\\\?\\", 4) == 0 ? szFinal + 4 : szFinal);
}

int PlatformOpenExisting(const char* szPath, PlatformFileInfo* pInfo) {
    // A directory is refused here, because FILE_FLAG_BACKUP_SEMANTICS is not given as it is in
    // OpenForQuery.
    HANDLE h = CreateFileA(szPath, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        SetErrno();
        return -1;
    }
    if (!FromHandle(h, pInfo)) {
        // Before CloseHandle, which could change the last error.
        SetErrno();
        CloseHandle(h);
        return -1;
    }
    // On success the descriptor owns the handle and _close releases both; on failure the handle is
    // still ours to close.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        errno = EIO;
    }
    return fd;
}

int PlatformCreateNew(const char* szPath, bool /*bPrivate: the folder's access rights apply*/) {
    // While this handle is open nobody else can write, rename or delete the file. The stream over
    // it must therefore be closed before PlatformSyncPath, which asks for write access, or
    // PlatformReplace.
    HANDLE h = CreateFileA(szPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        SetErrno();
        return -1;
    }
    // Binary: every byte as written, no CR in front of a 0x0A.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        // Closed first: the handle grants no delete sharing, so the file could not be removed
        // while it is open.
        CloseHandle(h);
        DeleteFileA(szPath);
        errno = EIO;
    }
    return fd;
}

FILE* PlatformStreamOf(int fd) { return _fdopen(fd, "wb"); }

void PlatformClose(int fd) {
    if (fd >= 0) _close(fd);
}

void PlatformRemove(const char* szPath) { DeleteFileA(szPath); }

uint64_t PlatformNameSeed() {
    LARGE_INTEGER nCounter;
    QueryPerformanceCounter(&nCounter);
    // The process id starts at bit 40, over the two clocks' low bits. Seeds may still repeat;
    // CREATE_NEW settles a clash.
    return static_cast<uint64_t>(nCounter.QuadPart) ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 40) ^
           GetTickCount64();
}

size_t PlatformTempDirectory(char* szDir) {
    // The path comes back with its final backslash. When it does not fit, n is the size needed and
    // szDir is not usable, so 0 is returned.
    const DWORD n = GetTempPathA(PATH_MAX, szDir);
    return n > 0 && n < PATH_MAX ? n : 0;
}

// True lets ReplaceFileOpen keep to a replace instead of a copy.
bool PlatformCarryOwner(int /*fdNew*/, int /*fdOld*/) { return true; }

bool PlatformSyncPath(const char* szPath) {
    // FlushFileBuffers needs a handle with write access, where fsync makes do with a reading one.
    HANDLE h = CreateFileA(szPath, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    const bool bSynced = h != INVALID_HANDLE_VALUE && FlushFileBuffers(h);
    if (!bSynced) SetErrno();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return bSynced;
}

bool PlatformReplace(const char* szFrom, const char* szTo, int* pfdOld) {
    // Once this is closed there is no way back to a copy: if the move fails, ReplaceFileFinish
    // finds fdOld at -1 and gives up with the old file in place.
    if (*pfdOld >= 0) {
        _close(*pfdOld);
        *pfdOld = -1;
    }
    // MOVEFILE_COPY_ALLOWED is not given, so a move to another volume fails instead of turning
    // into a copy.
    if (MoveFileExA(szFrom, szTo, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    SetErrno();
    return false;
}

void PlatformSyncDirectoryOf(const char* /*szPath: MOVEFILE_WRITE_THROUGH did it*/) {}

// ReplaceFileFinish thus never falls back to a copy after a failed move here.
bool PlatformReplaceRefusedByDirectory(int /*nErrno: no sticky directories*/) { return false; }

bool PlatformCopyInto(int fdTo, const char* szFrom, bool* pbTouched) {
    *pbTouched = false;
    HANDLE hFrom = CreateFileA(szFrom, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    if (hFrom == INVALID_HANDLE_VALUE) {
        SetErrno();
        return false;
    }
    HANDLE hTo = HandleOfFd(fdTo);
    LARGE_INTEGER nZero{};
    // ReadFile and WriteFile go by the file pointers. The source is freshly opened and starts at
    // 0; the target must be put there.
    bool bOk = SetFilePointerEx(hTo, nZero, nullptr, FILE_BEGIN) != 0;
    uint8_t* pBuf = bOk ? static_cast<uint8_t*>(malloc(kCopyChunk)) : nullptr;
    if (bOk && !pBuf) bOk = false;
    bool bTouched = false;
    while (bOk) {
        DWORD nRead = 0, nWritten = 0;
        if (!ReadFile(hFrom, pBuf, kCopyChunk, &nRead, nullptr)) {
            bOk = false;
            break;
        }
        // A read that succeeds with 0 bytes is the end of the file.
        if (nRead == 0) break;
        // Set ahead of the write, as even a failed one may have altered old bytes.
        bTouched = true;
        bOk = WriteFile(hTo, pBuf, nRead, &nWritten, nullptr) && nWritten == nRead;
    }
    if (bOk) {
        bTouched = true;
        // SetEndOfFile cuts at the file pointer, which now stands just past the last byte copied;
        // an empty source leaves it at 0. The flush comes before ReplaceFileFinish removes the
        // temporary file, the only other copy of the result.
        bOk = SetEndOfFile(hTo) && FlushFileBuffers(hTo);
    }
    // Taken before the cleanup, whose calls could replace the last error.
    const int nErr = bOk ? 0 : (pBuf ? ErrnoOf(GetLastError()) : ENOMEM);
    if (pBuf) {
        // The buffer may have held plaintext.
        SecureZeroMemory(pBuf, kCopyChunk);
        free(pBuf);
    }
    CloseHandle(hFrom);
    errno = nErr;
    *pbTouched = bTouched;
    return bOk;
}

// Call it before anything is printed: the mode belongs to the descriptor, so text still buffered
// would go out under the new one.
void PlatformBinaryStdout() { _setmode(_fileno(stdout), _O_BINARY); }
