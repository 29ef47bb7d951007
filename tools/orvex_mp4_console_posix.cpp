// Console layer of orvex-mp4, POSIX side.
#include "orvex_mp4_console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orvex_cli {

bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) != 0; }

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) != 0; }

bool PathExists(const char* szPath) {
    struct stat st {};
    return ::lstat(szPath, &st) == 0;
}

bool PathSize(const char* szPath, uint64_t* pSize) {
    struct stat st {};
    if (::stat(szPath, &st) != 0) return false;
    *pSize = static_cast<uint64_t>(st.st_size);
    return true;
}

bool RegularFileSize(const char* szPath, uint64_t* pSize) {
    struct stat st {};
    if (::stat(szPath, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *pSize = static_cast<uint64_t>(st.st_size);
    return true;
}

bool SameFile(const char* szA, const char* szB) {
    struct stat sa {}, sb {};
    return ::stat(szA, &sa) == 0 && ::stat(szB, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

FileStamp StampOf(const char* szPath) {
    FileStamp f;
    struct stat st {};
    f.bExists = ::stat(szPath, &st) == 0;
    if (!f.bExists) return f;
    f.nVolume = static_cast<uint64_t>(st.st_dev);
    f.nIndex = static_cast<uint64_t>(st.st_ino);
    f.nSize = static_cast<uint64_t>(st.st_size);
    f.nModified = static_cast<int64_t>(st.st_mtim.tv_sec);
    f.nModifiedSub = static_cast<int64_t>(st.st_mtim.tv_nsec);
    return f;
}

bool SameStamp(const FileStamp& a, const FileStamp& b) {
    return a.bExists && b.bExists && a.nIndex == b.nIndex && a.nSize == b.nSize && a.nModified == b.nModified &&
           a.nModifiedSub == b.nModifiedSub;
}

InputHead ReadInputHead(const char* szPath, uint8_t* pBuf, size_t nMax) {
    InputHead r;
    const int fd = ::open(szPath, O_RDONLY | O_NONBLOCK); // a FIFO without a writer must not block the open
    if (fd < 0) {
        r.nOpenError = errno;
        return r;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        r.bRegular = S_ISREG(st.st_mode);
        r.bDirectory = S_ISDIR(st.st_mode);
        if (r.bRegular) {
            r.nGot = ::read(fd, pBuf, nMax);
            r.nReadError = errno;
        }
    }
    ::close(fd);
    return r;
}

} // namespace orvex_cli
