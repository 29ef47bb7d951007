// Output file of the session: opened through its path for the kernel's
// judgement, written under a temporary name beside the file it replaces, put
// in place by rename or by an in-place copy at the end.
#include "output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int kMaxLinks = 40; // as the kernel follows them
constexpr char kTempTag[] = ".orvex-";
constexpr size_t kTempSuffix = 6;
constexpr size_t kMaxName = 255;
constexpr size_t kCopyChunk = 1u << 20;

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

// The directory part of a path ("." for none), for stat and open.
void DirOf(const char* szPath, char* szDir) {
    const size_t n = DirLength(szPath);
    if (n == 0) {
        memcpy(szDir, ".", 2);
        return;
    }
    memcpy(szDir, szPath, n);
    szDir[n] = '\0';
}

// The kernel's rule for links in sticky world-writable directories, checked
// here too so it holds where the system has it switched off: such a link is
// followed only for its owner or the directory's owner.
bool LinkMayBeFollowed(const char* szLink, const struct stat* pLink) {
    char szDir[PATH_MAX];
    DirOf(szLink, szDir);
    struct stat stDir;
    if (stat(szDir, &stDir) != 0) return false;
    const bool bShared = (stDir.st_mode & S_ISVTX) && (stDir.st_mode & S_IWOTH);
    return !bShared || pLink->st_uid == geteuid() || pLink->st_uid == stDir.st_uid;
}

// The file the path ends up as: every symbolic link followed (the last one
// also when it names a file that does not exist yet), each judged by the rule
// above.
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
        if (!LinkMayBeFollowed(szCur, &st)) {
            errno = EACCES;
            return false;
        }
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

// Creates "<szDir><name>.orvex-XXXXXX" exclusively, for reading and writing;
// the descriptor, or -1.
int CreateTemp(const char* szDir, size_t nDir, const char* szFinal, int nMode, char* szTemp) {
    const char* szName = szFinal + DirLength(szFinal);
    size_t nBase = strlen(szName);
    const size_t nTail = sizeof kTempTag - 1 + kTempSuffix;
    if (nBase + nTail > kMaxName) nBase = kMaxName - nTail; // the name still shows its origin
    if (nDir + nBase + nTail >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(szTemp, szDir, nDir);
    memcpy(szTemp + nDir, szName, nBase);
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
        const int fd = open(szTemp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, nMode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

bool SameId(const struct stat* p, uint64_t nDev, uint64_t nIno) {
    return static_cast<uint64_t>(p->st_dev) == nDev && static_cast<uint64_t>(p->st_ino) == nIno;
}

bool PathIs(const char* szPath, uint64_t nDev, uint64_t nIno) {
    struct stat st;
    return stat(szPath, &st) == 0 && SameId(&st, nDev, nIno);
}

void Tell(const OutputFile* pOut, const char* szPath) {
    if (pOut->pfnTemp) pOut->pfnTemp(pOut->pTempUser, szPath);
}

bool WriteAll(int fd, const uint8_t* p, size_t n, off_t nAt) {
    while (n > 0) {
        const ssize_t k = pwrite(fd, p, n, nAt);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            if (k == 0) errno = EIO;
            return false;
        }
        p += k;
        n -= static_cast<size_t>(k);
        nAt += k;
    }
    return true;
}

// Copies the complete temporary file into the existing output and cuts it
// to the new length.
bool CopyInPlace(OutputFile* pOut) {
    const int fdTemp = open(pOut->szTemp, O_RDONLY | O_CLOEXEC);
    if (fdTemp < 0) return false;
    struct stat st, stOld;
    bool bOk = fstat(fdTemp, &st) == 0 && fstat(pOut->fdOld, &stOld) == 0;
#ifdef __linux__
    // Room first, so a full file system refuses before the old bytes are touched.
    if (bOk && st.st_size > stOld.st_size &&
        fallocate(pOut->fdOld, FALLOC_FL_KEEP_SIZE, 0, st.st_size) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS)
        bOk = false;
#endif
    uint8_t* pBuf = bOk ? static_cast<uint8_t*>(malloc(kCopyChunk)) : nullptr;
    if (bOk && !pBuf) {
        errno = ENOMEM;
        bOk = false;
    }
    bool bTouched = false;
    for (off_t nAt = 0; bOk && nAt < st.st_size;) {
        const ssize_t n = pread(fdTemp, pBuf, kCopyChunk, nAt);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            bOk = false;
            break;
        }
        bTouched = true;
        bOk = WriteAll(pOut->fdOld, pBuf, static_cast<size_t>(n), nAt);
        nAt += n;
    }
    if (bOk) {
        bTouched = true;
        bOk = ftruncate(pOut->fdOld, st.st_size) == 0;
    }
    const int nErr = errno;
    free(pBuf);
    close(fdTemp);
    errno = nErr;
    if (!bOk && bTouched) errno = nErr ? nErr : EIO;
    pOut->bInPlace = bTouched ? 2 : 1; // 2: the old bytes were touched
    return bOk;
}

void Forget(OutputFile* pOut) {
    if (pOut->fdOld >= 0) close(pOut->fdOld);
    pOut->fdOld = -1;
    pOut->szTemp[0] = '\0';
}

void RemoveTemp(OutputFile* pOut) {
    if (pOut->szTemp[0] != '\0') unlink(pOut->szTemp);
    Tell(pOut, nullptr);
    Forget(pOut);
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
    // The kernel judges the path as it would for any writer. Nothing is
    // truncated: a failed run keeps what is there.
    int fd = open(szPath, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENXIO) fd = open(szPath, O_WRONLY | O_NOCTTY | O_CLOEXEC); // a FIFO: wait for its reader
    struct stat st;
    memset(&st, 0, sizeof st);
    if (fd >= 0) {
        if (fstat(fd, &st) != 0) {
            pOut->nErrno = errno;
            close(fd);
            return nullptr;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (!S_ISREG(st.st_mode)) { // a device or FIFO has nothing to keep
            FILE* pFile = fdopen(fd, "wb");
            if (!pFile) {
                pOut->nErrno = errno;
                close(fd);
            }
            return pFile;
        }
        pOut->fdOld = fd;
        pOut->nOldDev = static_cast<uint64_t>(st.st_dev);
        pOut->nOldIno = static_cast<uint64_t>(st.st_ino);
        pOut->bExisting = 1;
        // The file the links lead to must be the one opened.
        if (!PathIs(pOut->szFinal, pOut->nOldDev, pOut->nOldIno)) {
            pOut->nErrno = EAGAIN;
            Forget(pOut);
            return nullptr;
        }
    } else if (errno != ENOENT) {
        pOut->nErrno = errno;
        return nullptr;
    }

    if (!pOut->bExisting && bNewUnderName) {
        // Exclusively: never over a file or through a link that appeared
        // since the path was resolved.
        const int fdNew = open(pOut->szFinal, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
        if (fdNew >= 0) {
            FILE* pFile = fdopen(fdNew, "wb");
            if (!pFile) {
                pOut->nErrno = errno;
                close(fdNew);
            }
            return pFile;
        }
        if (errno != EEXIST) {
            pOut->nErrno = errno;
            return nullptr;
        }
        // Something took the name meanwhile: written under a temporary one.
    }

    // A new file gets the mode the umask gives; a replacement is private
    // until it carries the old file's owner, group and mode.
    const int nMode = pOut->bExisting ? 0600 : 0666;
    int fdTemp = CreateTemp(pOut->szFinal, DirLength(pOut->szFinal), pOut->szFinal, nMode, pOut->szTemp);
    if (fdTemp < 0 && pOut->bExisting) {
        // No file can be made beside it: the result is made elsewhere and
        // copied into the existing file.
        const char* szTmp = getenv("TMPDIR");
        char szDir[PATH_MAX];
        if (!szTmp || szTmp[0] != '/' || strlen(szTmp) + 2 >= sizeof szDir) szTmp = "/tmp";
        const size_t n = strlen(szTmp);
        memcpy(szDir, szTmp, n);
        size_t nDir = n;
        if (szDir[nDir - 1] != '/') szDir[nDir++] = '/';
        fdTemp = CreateTemp(szDir, nDir, pOut->szFinal, 0600, pOut->szTemp);
        pOut->bInPlace = 1;
    }
    if (fdTemp < 0) {
        pOut->nErrno = errno;
        Forget(pOut);
        return nullptr;
    }
    Tell(pOut, pOut->szTemp);
    if (pOut->bExisting && !pOut->bInPlace) {
        // A rename would split a file with other names from them, and the new
        // file must carry the owner and group the old one had.
        if (st.st_nlink > 1) {
            pOut->bInPlace = 1;
        } else if (fchown(fdTemp, st.st_uid, st.st_gid) != 0) {
            if (fchown(fdTemp, static_cast<uid_t>(-1), st.st_gid) != 0) { /* the copy keeps both */ }
            pOut->bInPlace = 1;
        }
        if (!pOut->bInPlace && fchmod(fdTemp, st.st_mode & 07777) != 0) pOut->bInPlace = 1;
    }
    FILE* pFile = fdopen(fdTemp, "wb");
    if (!pFile) {
        pOut->nErrno = errno;
        close(fdTemp);
        RemoveTemp(pOut);
    }
    return pFile;
}

void OutputFileNoteInput(OutputFile* pOut, FILE* pInput) {
    struct stat st;
    if (!pInput || pOut->nInputs >= kMaxNotedInputs || fstat(fileno(pInput), &st) != 0) return;
    pOut->aInputDev[pOut->nInputs] = static_cast<uint64_t>(st.st_dev);
    pOut->aInputIno[pOut->nInputs] = static_cast<uint64_t>(st.st_ino);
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
            const int fd = open(pOut->szTemp, O_RDONLY | O_CLOEXEC);
            const bool bSynced = fd >= 0 && fsync(fd) == 0;
            pOut->nErrno = errno;
            if (fd >= 0) close(fd);
            if (!bSynced) {
                RemoveTemp(pOut);
                return kOutputFailed;
            }
        }
        if (rename(pOut->szTemp, pOut->szFinal) == 0) {
            pOut->szTemp[0] = '\0';
            Tell(pOut, nullptr);
            if (pOut->bExisting) {
                char szDir[PATH_MAX];
                DirOf(pOut->szFinal, szDir);
                const int fdDir = open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (fdDir >= 0) {
                    fsync(fdDir);
                    close(fdDir);
                }
            }
            Forget(pOut);
            return kOutputDone;
        }
        pOut->nErrno = errno;
        if (!pOut->bExisting || (errno != EPERM && errno != EACCES)) {
            RemoveTemp(pOut);
            return kOutputFailed;
        }
        // The directory does not let this caller replace the name (a sticky
        // directory): the file itself is still writable.
    }
    Tell(pOut, nullptr); // the copy is not to be cut short
    const bool bCopied = CopyInPlace(pOut);
    pOut->nErrno = errno;
    const bool bTouched = pOut->bInPlace == 2;
    unlink(pOut->szTemp);
    Forget(pOut);
    if (bCopied) return kOutputDone;
    return bTouched ? kOutputCopyFailed : kOutputFailed;
}

const char* OutputFileReason(const OutputFile* pOut) {
    return strerror(pOut->nErrno ? pOut->nErrno : EIO);
}
