// Output file of the session on Windows: the same rules as on POSIX (written
// under a temporary name beside the file it replaces, which is swapped in
// only at the end; inputs recognised through every name they have), in the
// form Windows gives them. Paths stay narrow ANSI strings (the A functions).
//
// Where Windows differs: files have no owner and mode bits to carry over
// (the new file takes the access rights its directory hands down, as any
// file created there does); a read-only file is not replaced (MoveFileEx
// refuses, and the run fails keeping it); the temporary file is opened
// without write or delete sharing, so no other program changes it midway.
#include "output_file.h"

#include "platform.h"

#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <string.h>

namespace {

constexpr char kTempTag[] = ".orvex-";
constexpr size_t kTempSuffix = 6;
constexpr size_t kMaxName = 255;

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

// A symbolic link (or junction) at the output path is followed to the file
// it names, which is replaced as any file there would be; anything else is
// the path itself.
bool ResolveOutputPath(const char* szPath, char* szOut) {
    const DWORD nAttr = GetFileAttributesA(szPath);
    if (nAttr == INVALID_FILE_ATTRIBUTES || (nAttr & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return CopyPath(szOut, szPath);
    HANDLE h = CreateFileA(szPath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return CopyPath(szOut, szPath); // a link to nothing yet: made in place
    char szFinal[PATH_MAX + 8];
    const DWORD n = GetFinalPathNameByHandleA(h, szFinal, sizeof szFinal, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(h);
    if (n == 0 || n >= sizeof szFinal) {
        errno = ENAMETOOLONG;
        return false;
    }
    // "\\?\C:\dir\name" names the same file as "C:\dir\name".
    const char* szPlain = strncmp(szFinal, "\\\\?\\", 4) == 0 ? szFinal + 4 : szFinal;
    return CopyPath(szOut, szPlain);
}

// Creates "<dir>\<name>.orvex-XXXXXX" exclusively; the handle, or INVALID_HANDLE_VALUE.
HANDLE CreateTemp(const char* szFinal, char* szTemp) {
    const size_t nDir = DirLength(szFinal);
    size_t nBase = strlen(szFinal + nDir);
    const size_t nTail = sizeof kTempTag - 1 + kTempSuffix;
    if (nBase + nTail > kMaxName) nBase = kMaxName - nTail; // the name still shows its origin
    if (nDir + nBase + nTail >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return INVALID_HANDLE_VALUE;
    }
    memcpy(szTemp, szFinal, nDir + nBase);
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
        // CREATE_NEW: created here and now, never an existing file or link.
        HANDLE h = CreateFileA(szTemp, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return h;
    }
    return INVALID_HANDLE_VALUE;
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

FILE* OutputFileCreate(OutputFile* pOut, const char* szPath) {
    pOut->szTemp[0] = '\0';
    if (!ResolveOutputPath(szPath, pOut->szFinal)) return nullptr;
    PlatformFileInfo st;
    const bool bExists = PlatformStat(pOut->szFinal, &st);
    if (!bExists || st.bRegular) {
        HANDLE h = CreateTemp(pOut->szFinal, pOut->szTemp);
        if (h != INVALID_HANDLE_VALUE) {
            // Binary: every byte as written, no CR in front of a 0x0A.
            const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
            FILE* pFile = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
            if (pFile) return pFile;
            if (fd >= 0) _close(fd);
            else CloseHandle(h);
            DeleteFileA(pOut->szTemp);
            pOut->szTemp[0] = '\0';
            errno = EIO;
            return nullptr;
        }
        pOut->szTemp[0] = '\0';
        // No file can be created beside it (a folder we may not write): the
        // file is written in place, as it always could be.
    }
    return fopen(pOut->szFinal, "wb");
}

int OutputFileFinish(OutputFile* pOut) {
    if (pOut->szTemp[0] == '\0') return 0;
    // Replaces an existing file in one step; the data reach the disk first.
    const bool bMoved = MoveFileExA(pOut->szTemp, pOut->szFinal, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!bMoved) DeleteFileA(pOut->szTemp);
    pOut->szTemp[0] = '\0';
    return bMoved ? 0 : -1;
}
