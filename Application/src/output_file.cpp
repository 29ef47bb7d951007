// Output file of the session: resolved through its links, written under a
// temporary name beside the file it replaces, renamed at the end.
#include "output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int kMaxLinks = 40; // as the kernel follows them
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

// Length of the directory part of a path, its final slash included.
size_t DirLength(const char* szPath) {
    const char* pSlash = strrchr(szPath, '/');
    return pSlash ? static_cast<size_t>(pSlash - szPath) + 1 : 0;
}

// The file the path ends up as: every symbolic link followed, the last one
// also when it names a file that does not exist yet.
bool ResolveOutputPath(const char* szPath, char* szOut) {
    char szCur[PATH_MAX];
    if (!CopyPath(szCur, szPath)) return false;
    for (int i = 0; i < kMaxLinks; ++i) {
        struct stat st;
        if (lstat(szCur, &st) != 0) {
            if (errno != ENOENT) return false;
            return CopyPath(szOut, szCur);
        }
        if (!S_ISLNK(st.st_mode)) return CopyPath(szOut, szCur);
        char szLink[PATH_MAX];
        const ssize_t n = readlink(szCur, szLink, sizeof szLink - 1);
        if (n < 0) return false;
        szLink[n] = '\0';
        if (szLink[0] == '/') {
            if (!CopyPath(szCur, szLink)) return false;
            continue;
        }
        const size_t nDir = DirLength(szCur);
        if (nDir + static_cast<size_t>(n) >= PATH_MAX) {
            errno = ENAMETOOLONG;
            return false;
        }
        memcpy(szCur + nDir, szLink, static_cast<size_t>(n) + 1);
    }
    errno = ELOOP;
    return false;
}

// Creates "<dir>/<name>.orvex-XXXXXX" exclusively; the descriptor, or -1.
int CreateTemp(const char* szFinal, char* szTemp) {
    const size_t nDir = DirLength(szFinal);
    size_t nBase = strlen(szFinal + nDir);
    const size_t nTail = sizeof kTempTag - 1 + kTempSuffix;
    if (nBase + nTail > kMaxName) nBase = kMaxName - nTail; // the name still shows its origin
    if (nDir + nBase + nTail >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(szTemp, szFinal, nDir + nBase);
    memcpy(szTemp + nDir + nBase, kTempTag, sizeof kTempTag - 1);
    char* pSuffix = szTemp + nDir + nBase + sizeof kTempTag - 1;
    static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t nSeed = (static_cast<uint64_t>(ts.tv_nsec) << 20) ^ static_cast<uint64_t>(ts.tv_sec) ^
                     (static_cast<uint64_t>(getpid()) << 40);
    for (int nTry = 0; nTry < 100; ++nTry) {
        nSeed = nSeed * 6364136223846793005ull + 1442695040888963407ull;
        uint64_t r = nSeed >> 16;
        for (size_t i = 0; i < kTempSuffix; ++i, r /= 36) pSuffix[i] = kDigits[r % 36];
        pSuffix[kTempSuffix] = '\0';
        // 0666: the umask gives it the mode a file created in place would get.
        const int fd = open(szTemp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

} // namespace

bool IsSameFile(const char* szPathA, const char* szPathB) {
    struct stat a, b;
    if (!szPathA || !szPathB || stat(szPathA, &a) != 0 || stat(szPathB, &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool IsRegularFile(const char* szPath) {
    struct stat st;
    return szPath && stat(szPath, &st) == 0 && S_ISREG(st.st_mode);
}

FILE* OutputFileCreate(OutputFile* pOut, const char* szPath) {
    pOut->szTemp[0] = '\0';
    if (!ResolveOutputPath(szPath, pOut->szFinal)) return nullptr;
    struct stat st;
    const bool bExists = stat(pOut->szFinal, &st) == 0;
    if (!bExists || S_ISREG(st.st_mode)) {
        const int fd = CreateTemp(pOut->szFinal, pOut->szTemp);
        if (fd >= 0) {
            if (bExists) { // the replacement keeps the replaced file's owner and mode
                if (fchown(fd, st.st_uid, st.st_gid) != 0) { /* not ours to give: keep ours */ }
                fchmod(fd, st.st_mode & 0777);
            }
            FILE* pFile = fdopen(fd, "wb");
            if (pFile) return pFile;
            const int nErr = errno;
            close(fd);
            unlink(pOut->szTemp);
            pOut->szTemp[0] = '\0';
            errno = nErr;
            return nullptr;
        }
        pOut->szTemp[0] = '\0';
        // No file can be created beside it (a directory we may not write): the
        // file is written in place, as it always could be.
    }
    return fopen(pOut->szFinal, "wb");
}

int OutputFileFinish(OutputFile* pOut) {
    if (pOut->szTemp[0] == '\0') return 0;
    const int nResult = rename(pOut->szTemp, pOut->szFinal);
    if (nResult != 0) unlink(pOut->szTemp);
    pOut->szTemp[0] = '\0';
    return nResult == 0 ? 0 : -1;
}
