// Platform layer, POSIX side.
#include "platform.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kMaxLinks = 40; // as the kernel follows them
constexpr size_t kCopyChunk = 1u << 20;

void FromStat(const struct stat& st, PlatformFileInfo* pInfo) {
    pInfo->bRegular = S_ISREG(st.st_mode);
    pInfo->bDirectory = S_ISDIR(st.st_mode);
    pInfo->bIdentified = true;
    // st_size has no dependable meaning for devices and directories, so they report 0.
    pInfo->nSize = pInfo->bRegular ? static_cast<uint64_t>(st.st_size) : 0;
    pInfo->nVolume = static_cast<uint64_t>(st.st_dev);
    pInfo->nIndex = static_cast<uint64_t>(st.st_ino);
    pInfo->nLinks = static_cast<uint32_t>(st.st_nlink);
}

// The directory part of a path ("." for none), for stat and open.
void DirOf(const char* szPath, char* szDir) {
    const size_t n = PlatformDirLength(szPath);
    if (n == 0) {
        memcpy(szDir, ".", 2);
        return;
    }
    // The final slash stays, so "/x" gives "/" and not an empty string. szDir needs room for n + 1
    // bytes.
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
    // A directory that cannot be examined counts as a refusal.
    if (stat(szDir, &stDir) != 0) return false;
    const bool bShared = (stDir.st_mode & S_ISVTX) && (stDir.st_mode & S_IWOTH);
    return !bShared || pLink->st_uid == geteuid() || pLink->st_uid == stDir.st_uid;
}

// Loops because pwrite may take fewer bytes than asked. The offset is explicit, so the
// descriptor's own position neither matters nor moves.
bool WriteAll(int fd, const uint8_t* p, size_t n, off_t nAt) {
    while (n > 0) {
        const ssize_t k = pwrite(fd, p, n, nAt);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            // A return of 0 sets no errno, so callers get one here.
            if (k == 0) errno = EIO;
            return false;
        }
        p += k;
        n -= static_cast<size_t>(k);
        nAt += k;
    }
    return true;
}

} // namespace

bool PlatformStat(const char* szPath, PlatformFileInfo* pInfo) {
    struct stat st;
    if (!szPath || stat(szPath, &st) != 0) return false;
    FromStat(st, pInfo);
    return true;
}

bool PlatformStatFile(FILE* pFile, PlatformFileInfo* pInfo) {
    struct stat st;
    if (!pFile || fstat(fileno(pFile), &st) != 0) return false;
    FromStat(st, pInfo);
    return true;
}

bool PlatformPathIs(const char* szPath, uint64_t nVolume, uint64_t nIndex) {
    PlatformFileInfo st;
    return PlatformStat(szPath, &st) && st.nVolume == nVolume && st.nIndex == nIndex;
}

void* PlatformAlignedAlloc(size_t nAlign, size_t nSize) { return aligned_alloc(nAlign, nSize); }

void PlatformAlignedFree(void* p) { free(p); }

size_t PlatformDirLength(const char* szPath) {
    const char* pSlash = strrchr(szPath, '/');
    // "/tmp/a" gives 5, "a" gives 0.
    return pSlash ? static_cast<size_t>(pSlash - szPath) + 1 : 0;
}

bool PlatformResolveOutputPath(const char* szPath, char* szOut) {
    char szCur[PATH_MAX];
    if (!PlatformCopyPath(szCur, szPath)) return false;
    // Each round puts a link's target in place of szCur, until szCur is no link or names nothing.
    // lstat itself follows links in the directory part, so only the last component needs work
    // here.
    for (int i = 0; i < kMaxLinks; ++i) {
        struct stat st;
        if (lstat(szCur, &st) != 0) {
            // A missing name is a valid answer: it is where a new file will be made, also at the
            // end of a dangling link.
            if (errno != ENOENT) return false;
            return PlatformCopyPath(szOut, szCur);
        }
        if (!S_ISLNK(st.st_mode)) return PlatformCopyPath(szOut, szCur);
        if (!LinkMayBeFollowed(szCur, &st)) {
            errno = EACCES;
            return false;
        }
        char szLink[PATH_MAX];
        // readlink adds no terminator; one byte is kept back for it.
        const ssize_t n = readlink(szCur, szLink, sizeof szLink - 1);
        if (n < 0) return false;
        szLink[n] = '\0';
        if (szLink[0] == '/') {
            if (!PlatformCopyPath(szCur, szLink)) return false;
            continue;
        }
        // A relative target counts from the link's own directory: "/a/b" pointing to "c" keeps the
        // 3 bytes "/a/" and becomes "/a/c".
        const size_t nDir = PlatformDirLength(szCur);
        if (nDir + static_cast<size_t>(n) >= PATH_MAX) {
            errno = ENAMETOOLONG;
            return false;
        }
        memcpy(szCur + nDir, szLink, static_cast<size_t>(n) + 1);
    }
    errno = ELOOP;
    return false;
}

int PlatformOpenExisting(const char* szPath, PlatformFileInfo* pInfo) {
    // With O_NONBLOCK a FIFO without a reader fails with ENXIO instead of hanging, which leads to
    // the blocking open below. O_NOCTTY keeps a terminal from becoming the controlling one.
    int fd = open(szPath, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENXIO) fd = open(szPath, O_WRONLY | O_NOCTTY | O_CLOEXEC); // a FIFO: wait for its reader
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // close may overwrite the errno the caller is to see.
        const int nErr = errno;
        close(fd);
        errno = nErr;
        return -1;
    }
    // The flag was meant for the open alone; later writes must block as usual.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FromStat(st, pInfo);
    return fd;
}

int PlatformCreateNew(const char* szPath, bool bPrivate) {
    // The umask clears bits from either mode: 0666 under 022 becomes 0644.
    return open(szPath, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, bPrivate ? 0600 : 0666);
}

// Unlike fopen with the same mode, fdopen truncates nothing.
FILE* PlatformStreamOf(int fd) { return fdopen(fd, "wb"); }

void PlatformClose(int fd) {
    if (fd >= 0) close(fd);
}

void PlatformRemove(const char* szPath) { unlink(szPath); }

uint64_t PlatformNameSeed() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Nanoseconds start at bit 20, the process id at bit 40, and seconds fill the low bits. The
    // fields overlap, so seeds can repeat; O_EXCL in PlatformCreateNew settles a clash.
    return (static_cast<uint64_t>(ts.tv_nsec) << 20) ^ static_cast<uint64_t>(ts.tv_sec) ^
           (static_cast<uint64_t>(getpid()) << 40);
}

size_t PlatformTempDirectory(char* szDir) {
    const char* szTmp = getenv("TMPDIR");
    // A relative TMPDIR would depend on the working directory, so /tmp is used. The 2 spare bytes
    // are for the separator and the terminator. An empty value fails the '/' test, which keeps
    // szDir[n - 1] below in range.
    if (!szTmp || szTmp[0] != '/' || strlen(szTmp) + 2 >= PATH_MAX) szTmp = "/tmp";
    size_t n = strlen(szTmp);
    memcpy(szDir, szTmp, n);
    if (szDir[n - 1] != '/') szDir[n++] = '/';
    szDir[n] = '\0';
    return n;
}

bool PlatformCarryOwner(int fdNew, int fdOld) {
    struct stat st;
    if (fstat(fdOld, &st) != 0) return false;
    // Owner before mode: a chown may clear the set-user-ID and set-group-ID bits that fchmod then
    // restores. On false, ReplaceFileOpen chooses to copy into the old file.
    if (fchown(fdNew, st.st_uid, st.st_gid) != 0) {
        if (fchown(fdNew, static_cast<uid_t>(-1), st.st_gid) != 0) { /* the copy keeps both */ }
        return false;
    }
    return fchmod(fdNew, st.st_mode & 07777) == 0;
}

bool PlatformSyncPath(const char* szPath) {
    // fsync covers the file's data whichever descriptor wrote them, so reading access is enough
    // here. Bytes still in a stdio buffer are not covered: the stream must be flushed first.
    const int fd = open(szPath, O_RDONLY | O_CLOEXEC);
    const bool bSynced = fd >= 0 && fsync(fd) == 0;
    const int nErr = errno;
    if (fd >= 0) close(fd);
    errno = nErr;
    return bSynced;
}

bool PlatformReplace(const char* szFrom, const char* szTo, int* /*pfdOld: stays open for a copy instead*/) {
    // Other processes see either the old file or the new one. Both names must lie on one file
    // system, which is why the temporary file is made beside the target.
    return rename(szFrom, szTo) == 0;
}

void PlatformSyncDirectoryOf(const char* szPath) {
    char szDir[PATH_MAX];
    DirOf(szPath, szDir);
    const int fdDir = open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir >= 0) {
        // The result is dropped: the rename has already happened and cannot be taken back here.
        fsync(fdDir);
        close(fdDir);
    }
}

// A sticky directory answers EPERM, one without write permission EACCES. ReplaceFileFinish then
// copies into the old file instead.
bool PlatformReplaceRefusedByDirectory(int nErrno) { return nErrno == EPERM || nErrno == EACCES; }

bool PlatformCopyInto(int fdTo, const char* szFrom, bool* pbTouched) {
    *pbTouched = false;
    const int fdFrom = open(szFrom, O_RDONLY | O_CLOEXEC);
    if (fdFrom < 0) return false;
    struct stat st, stOld;
    bool bOk = fstat(fdFrom, &st) == 0 && fstat(fdTo, &stOld) == 0;
#ifdef __linux__
    // Room first, so a full file system refuses before the old bytes are touched.
    if (bOk && st.st_size > stOld.st_size && fallocate(fdTo, FALLOC_FL_KEEP_SIZE, 0, st.st_size) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS)
        bOk = false;
#endif
    uint8_t* pBuf = bOk ? static_cast<uint8_t*>(malloc(kCopyChunk)) : nullptr;
    if (bOk && !pBuf) {
        errno = ENOMEM;
        bOk = false;
    }
    bool bTouched = false;
    // One offset serves both files, so neither position matters. The length comes from the fstat
    // above; bytes added to the source later are not copied.
    for (off_t nAt = 0; bOk && nAt < st.st_size;) {
        const ssize_t n = pread(fdFrom, pBuf, kCopyChunk, nAt);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The source ended before the length fstat gave.
            if (n == 0) errno = EIO;
            bOk = false;
            break;
        }
        // Set before the write, since a failed one may already have changed some bytes.
        bTouched = true;
        bOk = WriteAll(fdTo, pBuf, static_cast<size_t>(n), nAt);
        nAt += n;
    }
    if (bOk) {
        bTouched = true;
        // Drops the old tail: 4 new bytes over 10 old ones leave 4. An empty source skips the loop
        // and still cuts the file here.
        bOk = ftruncate(fdTo, st.st_size) == 0;
    }
    // The cleanup calls below may change errno.
    const int nErr = errno;
    if (pBuf) {
        // The buffer may have held plaintext; the store is kept.
        explicit_bzero(pBuf, kCopyChunk);
        free(pBuf);
    }
    close(fdFrom);
    errno = nErr;
    if (!bOk && bTouched) errno = nErr ? nErr : EIO;
    *pbTouched = bTouched;
    return bOk;
}

void PlatformBinaryStdout() {}
