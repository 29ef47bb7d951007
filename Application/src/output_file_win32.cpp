// Output file of the session on Windows: the same rules as output_file.cpp
// in the form Windows gives them. The path is opened for writing first, so
// Windows judges it as for any writer (access rights, read-only files and
// volumes); the result is written under a temporary name beside it (created
// with CREATE_NEW, so never over an existing file or link, and shared for
// reading only while it is written) and takes the old file's place with
// MoveFileEx only at the end, after its data reached the disk; a file with
// other hard links is copied into in place. Identity is the volume serial
// number and file index (msvcrt's st_ino is always 0). Paths stay narrow
// ANSI strings (the A functions).
//
// Where Windows differs: there are no owner and mode bits to carry over (the
// new file takes the access rights its folder hands down, as any new file
// there), no sticky directories, and a read-only file is refused as the path
// is opened for writing.
#include "output_file.h"

#include "platform.h"

#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr char kTempTag[] = ".orvex-";
constexpr size_t kTempSuffix = 6;
constexpr size_t kMaxName = 255;
constexpr DWORD kCopyChunk = 1u << 20;

bool CopyPath(char* szDst, const char* szSrc) {
    const size_t n = strlen(szSrc);
    if (n >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(szDst, szSrc, n + 1);
    return true;
}

// Length of the directory part of a path: up to its last \ or /, or a drive's colon.
size_t DirLength(const char* szPath) {
    size_t nDir = 0;
    for (size_t i = 0; szPath[i]; ++i) {
        if (szPath[i] == '\\' || szPath[i] == '/' || (i == 1 && szPath[i] == ':')) nDir = i + 1;
    }
    return nDir;
}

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

void SetErrno() { errno = ErrnoOf(GetLastError()); }

HANDLE OpenForQuery(const char* szPath) {
    return CreateFileA(szPath, 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool IdOfHandle(HANDLE h, uint64_t* pDev, uint64_t* pIno, DWORD* pnLinks = nullptr) {
    BY_HANDLE_FILE_INFORMATION st;
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &st))
        return false;
    *pDev = st.dwVolumeSerialNumber;
    *pIno = (static_cast<uint64_t>(st.nFileIndexHigh) << 32) | st.nFileIndexLow;
    if (pnLinks) *pnLinks = st.nNumberOfLinks;
    return true;
}

bool PathIs(const char* szPath, uint64_t nDev, uint64_t nIno) {
    HANDLE h = OpenForQuery(szPath);
    uint64_t d, i;
    const bool bSame = IdOfHandle(h, &d, &i) && d == nDev && i == nIno;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return bSame;
}

// A symbolic link (or junction) at the output path is followed to the file
// it names, which is replaced as any file there would be.
bool ResolveOutputPath(const char* szPath, char* szOut) {
    const DWORD nAttr = GetFileAttributesA(szPath);
    if (nAttr == INVALID_FILE_ATTRIBUTES || (nAttr & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return CopyPath(szOut, szPath);
    HANDLE h = OpenForQuery(szPath);
    if (h == INVALID_HANDLE_VALUE) return CopyPath(szOut, szPath); // a link to nothing yet: made through it
    char szFinal[PATH_MAX + 8];
    const DWORD n = GetFinalPathNameByHandleA(h, szFinal, sizeof szFinal, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(h);
    if (n == 0 || n >= sizeof szFinal) {
        errno = ENAMETOOLONG;
        return false;
    }
    // "\\?\C:\dir\name" names the same file as "C:\dir\name".
    return CopyPath(szOut, strncmp(szFinal, "\\\\?\\", 4) == 0 ? szFinal + 4 : szFinal);
}

// Creates "<szDir><name>.orvex-XXXXXX" exclusively, for reading and writing.
HANDLE CreateTemp(const char* szDir, size_t nDir, const char* szFinal, char* szTemp) {
    const char* szName = szFinal + DirLength(szFinal);
    size_t nBase = strlen(szName);
    const size_t nTail = sizeof kTempTag - 1 + kTempSuffix;
    if (nBase + nTail > kMaxName) nBase = kMaxName - nTail; // the name still shows its origin
    if (nDir + nBase + nTail >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return INVALID_HANDLE_VALUE;
    }
    memcpy(szTemp, szDir, nDir);
    memcpy(szTemp + nDir, szName, nBase);
    memcpy(szTemp + nDir + nBase, kTempTag, sizeof kTempTag - 1);
    char* pSuffix = szTemp + nDir + nBase + sizeof kTempTag - 1;
    static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    LARGE_INTEGER nCounter;
    QueryPerformanceCounter(&nCounter);
    uint64_t nSeed = static_cast<uint64_t>(nCounter.QuadPart) ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 40) ^
                     GetTickCount64();
    for (int nTry = 0; nTry < 100; ++nTry) {
        nSeed = nSeed * 6364136223846793005ull + 1442695040888963407ull;
        uint64_t r = nSeed >> 16;
        for (size_t i = 0; i < kTempSuffix; ++i, r /= 36) pSuffix[i] = kDigits[r % 36];
        pSuffix[kTempSuffix] = '\0';
        HANDLE h = CreateFileA(szTemp, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) return h;
        if (GetLastError() != ERROR_FILE_EXISTS) break;
    }
    SetErrno();
    return INVALID_HANDLE_VALUE;
}

HANDLE HandleOfFd(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

void Tell(const OutputFile* pOut, const char* szPath) {
    if (pOut->pfnTemp) pOut->pfnTemp(pOut->pTempUser, szPath);
}

// Copies the complete temporary file into the existing output and cuts it
// to the new length.
bool CopyInPlace(OutputFile* pOut) {
    HANDLE hTemp = CreateFileA(pOut->szTemp, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    if (hTemp == INVALID_HANDLE_VALUE) {
        SetErrno();
        return false;
    }
    HANDLE hOld = HandleOfFd(pOut->fdOld);
    LARGE_INTEGER nZero{};
    bool bOk = SetFilePointerEx(hOld, nZero, nullptr, FILE_BEGIN) != 0;
    uint8_t* pBuf = bOk ? static_cast<uint8_t*>(malloc(kCopyChunk)) : nullptr;
    if (bOk && !pBuf) bOk = false;
    bool bTouched = false;
    while (bOk) {
        DWORD nRead = 0, nWritten = 0;
        if (!ReadFile(hTemp, pBuf, kCopyChunk, &nRead, nullptr)) {
            bOk = false;
            break;
        }
        if (nRead == 0) break;
        bTouched = true;
        bOk = WriteFile(hOld, pBuf, nRead, &nWritten, nullptr) && nWritten == nRead;
    }
    if (bOk) {
        bTouched = true;
        bOk = SetEndOfFile(hOld) && FlushFileBuffers(hOld);
    }
    const int nErr = bOk ? 0 : (pBuf ? ErrnoOf(GetLastError()) : ENOMEM);
    free(pBuf);
    CloseHandle(hTemp);
    errno = nErr;
    pOut->bInPlace = bTouched ? 2 : 1; // 2: the old bytes were touched
    return bOk;
}

void Forget(OutputFile* pOut) {
    if (pOut->fdOld >= 0) _close(pOut->fdOld);
    pOut->fdOld = -1;
    pOut->szTemp[0] = '\0';
}

void RemoveTemp(OutputFile* pOut) {
    if (pOut->szTemp[0] != '\0') DeleteFileA(pOut->szTemp);
    Tell(pOut, nullptr);
    Forget(pOut);
}

} // namespace

bool IsSameFile(const char* szPathA, const char* szPathB) {
    PlatformFileInfo a, b;
    return szPathA && szPathB && PlatformStat(szPathA, &a) && PlatformStat(szPathB, &b) && a.bRegular &&
           b.bRegular && PlatformSameFile(a, b);
}

bool IsRegularFile(const char* szPath) {
    PlatformFileInfo st;
    return PlatformStat(szPath, &st) && st.bRegular;
}

void OutputFileReset(OutputFile* pOut) {
    const OutputTempFn pfn = pOut->pfnTemp;
    void* pUser = pOut->pTempUser;
    memset(pOut, 0, sizeof *pOut);
    pOut->fdOld = -1;
    pOut->pfnTemp = pfn;
    pOut->pTempUser = pUser;
}

FILE* OutputFileCreate(OutputFile* pOut, const char* szPath, bool bNewUnderName) {
    OutputFileReset(pOut);
    if (!ResolveOutputPath(szPath, pOut->szFinal)) {
        pOut->nErrno = errno;
        return nullptr;
    }
    // Windows judges the path as for any writer. Nothing is truncated: a
    // failed run keeps what is there.
    HANDLE hOld = CreateFileA(szPath, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD nLinks = 1;
    if (hOld != INVALID_HANDLE_VALUE) {
        const bool bDisk = GetFileType(hOld) == FILE_TYPE_DISK;
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(hOld), _O_WRONLY | _O_BINARY);
        if (fd < 0) {
            CloseHandle(hOld);
            pOut->nErrno = EIO;
            return nullptr;
        }
        if (!bDisk) { // a device (NUL, a console) or a pipe has nothing to keep
            FILE* pFile = _fdopen(fd, "wb");
            if (!pFile) {
                pOut->nErrno = errno;
                _close(fd);
            }
            return pFile;
        }
        pOut->fdOld = fd;
        if (!IdOfHandle(hOld, &pOut->nOldDev, &pOut->nOldIno, &nLinks)) {
            pOut->nErrno = ErrnoOf(GetLastError());
            Forget(pOut);
            return nullptr;
        }
        pOut->bExisting = 1;
        // The file the links lead to must be the one opened.
        if (!PathIs(pOut->szFinal, pOut->nOldDev, pOut->nOldIno)) {
            pOut->nErrno = EAGAIN;
            Forget(pOut);
            return nullptr;
        }
    } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
        pOut->nErrno = ErrnoOf(GetLastError());
        return nullptr;
    }
    if (!pOut->bExisting && bNewUnderName) {
        // CREATE_NEW: never over a file or link that appeared meanwhile.
        HANDLE hNew = CreateFileA(pOut->szFinal, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (hNew != INVALID_HANDLE_VALUE) {
            const int fdNew = _open_osfhandle(reinterpret_cast<intptr_t>(hNew), _O_RDWR | _O_BINARY);
            FILE* pFile = fdNew >= 0 ? _fdopen(fdNew, "wb") : nullptr;
            if (!pFile) {
                pOut->nErrno = EIO;
                if (fdNew >= 0) _close(fdNew);
                else CloseHandle(hNew);
            }
            return pFile;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) {
            pOut->nErrno = ErrnoOf(GetLastError());
            return nullptr;
        }
        // Something took the name meanwhile: written under a temporary one.
    }
    HANDLE hTemp = CreateTemp(pOut->szFinal, DirLength(pOut->szFinal), pOut->szFinal, pOut->szTemp);
    if (hTemp == INVALID_HANDLE_VALUE && pOut->bExisting) {
        // No file can be made beside it: the result is made in the user's
        // temporary folder and copied into the existing file.
        char szDir[PATH_MAX];
        const DWORD n = GetTempPathA(sizeof szDir, szDir);
        if (n > 0 && n < sizeof szDir) hTemp = CreateTemp(szDir, n, pOut->szFinal, pOut->szTemp);
        pOut->bInPlace = 1;
    }
    if (hTemp == INVALID_HANDLE_VALUE) {
        pOut->nErrno = errno;
        pOut->szTemp[0] = '\0';
        Forget(pOut);
        return nullptr;
    }
    Tell(pOut, pOut->szTemp);
    // A rename would split a file with other names from them.
    if (pOut->bExisting && nLinks > 1) pOut->bInPlace = 1;
    // Binary: every byte as written, no CR in front of a 0x0A.
    const int fdTemp = _open_osfhandle(reinterpret_cast<intptr_t>(hTemp), _O_RDWR | _O_BINARY);
    FILE* pFile = fdTemp >= 0 ? _fdopen(fdTemp, "wb") : nullptr;
    if (!pFile) {
        pOut->nErrno = EIO;
        if (fdTemp >= 0) _close(fdTemp);
        else CloseHandle(hTemp);
        RemoveTemp(pOut);
    }
    return pFile;
}

void OutputFileNoteInput(OutputFile* pOut, FILE* pInput) {
    if (!pInput || pOut->nInputs >= kMaxNotedInputs) return;
    if (!IdOfHandle(HandleOfFd(_fileno(pInput)), &pOut->aInputDev[pOut->nInputs], &pOut->aInputIno[pOut->nInputs]))
        return;
    ++pOut->nInputs;
}

OutputFinish OutputFileFinish(OutputFile* pOut, bool bComplete) {
    if (pOut->szTemp[0] == '\0') {
        Forget(pOut);
        return kOutputDone;
    }
    // A failed run keeps the old file.
    if (!bComplete && pOut->bExisting) {
        RemoveTemp(pOut);
        return kOutputDiscarded;
    }
    // The path may have been swapped since it was opened: the result must
    // not land on an input, nor on a file other than the one opened.
    for (int i = 0; i < pOut->nInputs; ++i) {
        if (PathIs(pOut->szFinal, pOut->aInputDev[i], pOut->aInputIno[i])) {
            RemoveTemp(pOut);
            return kOutputIsInput;
        }
    }
    if (pOut->bExisting && !PathIs(pOut->szFinal, pOut->nOldDev, pOut->nOldIno)) {
        pOut->nErrno = EAGAIN;
        RemoveTemp(pOut);
        return kOutputFailed;
    }
    if (!pOut->bInPlace) {
        if (pOut->bExisting) {
            // The old file goes only once the new one is on the disk.
            HANDLE h = CreateFileA(pOut->szTemp, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
            const bool bSynced = h != INVALID_HANDLE_VALUE && FlushFileBuffers(h);
            pOut->nErrno = ErrnoOf(GetLastError());
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
            if (!bSynced) {
                RemoveTemp(pOut);
                return kOutputFailed;
            }
        }
        // Windows moves no file that is open without delete sharing: the old
        // file's handle closes first.
        if (pOut->fdOld >= 0) {
            _close(pOut->fdOld);
            pOut->fdOld = -1;
        }
        if (MoveFileExA(pOut->szTemp, pOut->szFinal, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            pOut->szTemp[0] = '\0';
            Tell(pOut, nullptr);
            Forget(pOut);
            return kOutputDone;
        }
        pOut->nErrno = ErrnoOf(GetLastError());
        RemoveTemp(pOut);
        return kOutputFailed;
    }
    Tell(pOut, nullptr); // the copy is not to be cut short
    const bool bCopied = CopyInPlace(pOut);
    pOut->nErrno = errno;
    const bool bTouched = pOut->bInPlace == 2;
    DeleteFileA(pOut->szTemp);
    Forget(pOut);
    if (bCopied) return kOutputDone;
    return bTouched ? kOutputCopyFailed : kOutputFailed;
}

const char* OutputFileReason(const OutputFile* pOut) { return strerror(pOut->nErrno ? pOut->nErrno : EIO); }
