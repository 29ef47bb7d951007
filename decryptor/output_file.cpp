// The output file of a decryption: opened through its path, written under a
// temporary name, and put in place by rename or by an in-place copy.
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Varnel {
namespace {

constexpr int kMaxLinks = 40; // as the kernel follows them
constexpr std::size_t kMaxName = 255;
constexpr std::size_t kCopyChunk = 1u << 20;

std::string DirOf(const std::string& szPath)
{
    const std::size_t nSlash = szPath.rfind('/');
    return nSlash == std::string::npos ? std::string() : szPath.substr(0, nSlash + 1);
}

// The kernel's rule for links in sticky world-writable directories, checked
// here too so it holds where the system has it switched off: such a link is
// followed only for its owner or the directory's owner.
bool LinkMayBeFollowed(const std::string& szLink, const struct stat& stLink)
{
    const std::string szDir = DirOf(szLink);
    struct stat stDir {};
    if (stat(szDir.empty() ? "." : szDir.c_str(), &stDir) != 0) {
        return false;
    }
    const bool bShared = (stDir.st_mode & S_ISVTX) != 0 && (stDir.st_mode & S_IWOTH) != 0;
    return !bShared || stLink.st_uid == geteuid() || stLink.st_uid == stDir.st_uid;
}

// The file the path ends up as: every symbolic link followed (the last one
// also when it names a file that does not exist yet), each judged by the rule
// above. False with errno set when a link may not be followed or the path
// cannot be read.
bool ResolveOutputPath(const std::string& szPath, std::string* pFinal)
{
    std::string szCur = szPath;
    for (int i = 0; i < kMaxLinks; ++i) {
        struct stat st {};
        if (lstat(szCur.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                return false;
            }
            *pFinal = szCur;
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            *pFinal = szCur;
            return true;
        }
        if (!LinkMayBeFollowed(szCur, st)) {
            errno = EACCES;
            return false;
        }
        std::string szLink(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
        const ssize_t n = readlink(szCur.c_str(), szLink.data(), szLink.size());
        if (n < 0 || static_cast<std::size_t>(n) >= szLink.size()) {
            if (n >= 0) {
                errno = ENAMETOOLONG;
            }
            return false;
        }
        szLink.resize(static_cast<std::size_t>(n));
        szCur = szLink[0] == '/' ? szLink : DirOf(szCur) + szLink;
    }
    errno = ELOOP;
    return false;
}

bool SameId(const struct stat& st, const FileId& id)
{
    return static_cast<unsigned long long>(st.st_dev) == id.nDev &&
           static_cast<unsigned long long>(st.st_ino) == id.nIno;
}

FileId IdOf(const struct stat& st)
{
    FileId id;
    id.nDev = static_cast<unsigned long long>(st.st_dev);
    id.nIno = static_cast<unsigned long long>(st.st_ino);
    return id;
}

// Creates "<dir><name>.varnel-XXXXXX" with mode 0600, open for reading and
// writing; the descriptor, or -1 with errno set.
int CreateTemp(const std::string& szDir, const std::string& szFinal, std::string* pTemp)
{
    std::string szName = szFinal.substr(DirOf(szFinal).size());
    if (szName.size() > kMaxName - 14) {
        szName.resize(kMaxName - 14); // the name still shows where it belongs
    }
    std::string szTemp = szDir + szName + ".varnel-XXXXXX";
    const int fd = mkostemp(szTemp.data(), O_CLOEXEC);
    if (fd >= 0) {
        *pTemp = szTemp;
    }
    return fd;
}

std::string TempDirectory()
{
    const char* sz = std::getenv("TMPDIR");
    std::string szDir = sz != nullptr && sz[0] == '/' ? sz : "/tmp";
    if (szDir.back() != '/') {
        szDir += '/';
    }
    return szDir;
}

bool WriteAll(int fd, const unsigned char* p, std::size_t n, off_t nAt)
{
    while (n > 0) {
        const ssize_t k = pwrite(fd, p, n, nAt);
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            if (k == 0) {
                errno = EIO;
            }
            return false;
        }
        p += k;
        n -= static_cast<std::size_t>(k);
        nAt += k;
    }
    return true;
}

} // namespace

bool IdOfOpenFile(std::FILE* pFile, FileId* pId)
{
    struct stat st {};
    if (pFile == nullptr || fstat(fileno(pFile), &st) != 0) {
        return false;
    }
    *pId = IdOf(st);
    return true;
}

bool PathIsFile(const std::string& szPath, const FileId& id)
{
    struct stat st {};
    return stat(szPath.c_str(), &st) == 0 && SameId(st, id);
}

bool IsDirectoryFile(std::FILE* pFile)
{
    struct stat st {};
    return fstat(fileno(pFile), &st) != 0 || S_ISDIR(st.st_mode);
}

OutputFile::~OutputFile()
{
    if (m_pFile != nullptr && !m_bStdout) {
        std::fclose(m_pFile);
    }
    if (!m_szTemp.empty()) {
        unlink(m_szTemp.c_str());
        Tell(nullptr);
    }
    if (m_fdOld >= 0) {
        close(m_fdOld);
    }
}

void OutputFile::Tell(const char* szPath)
{
    if (m_pfnTemp != nullptr) {
        m_pfnTemp(m_pUser, szPath);
    }
}

OutputStatus OutputFile::OpenStandardOutput()
{
    m_pFile = stdout;
    m_bStdout = true;
    return OutputStatus::Ok;
}

OutputStatus OutputFile::Open(const std::string& szPath, const FileId& input, TempFileFn pfnTemp, void* pUser)
{
    m_pfnTemp = pfnTemp;
    m_pUser = pUser;
    if (!ResolveOutputPath(szPath, &m_szFinal)) {
        return OutputStatus::Refused;
    }
    // The kernel judges the path as it would for any writer: permissions,
    // read-only mounts, links in shared directories. Nothing is truncated.
    int fd = open(szPath.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENXIO) { // a FIFO without a reader yet: wait for one
        fd = open(szPath.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    }
    struct stat st {};
    if (fd >= 0) {
        if (fstat(fd, &st) != 0) {
            const int nErr = errno;
            close(fd);
            errno = nErr;
            return OutputStatus::Refused;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        m_fdOld = fd;
        m_idOld = IdOf(st);
        if (SameId(st, input)) {
            return OutputStatus::IsInput;
        }
        if (!S_ISREG(st.st_mode)) { // a device or FIFO has nothing to keep
            m_pFile = fdopen(fd, "wb");
            if (m_pFile == nullptr) {
                return OutputStatus::Failed;
            }
            m_fdOld = -1;
            return OutputStatus::Ok;
        }
        // The file the links lead to must be the one opened.
        if (!PathIsFile(m_szFinal, m_idOld)) {
            errno = EAGAIN;
            return OutputStatus::Refused;
        }
        m_bExisting = true;
    } else if (errno != ENOENT) {
        return OutputStatus::Refused;
    }

    int fdTemp = CreateTemp(DirOf(m_szFinal), m_szFinal, &m_szTemp);
    if (fdTemp < 0 && m_bExisting) {
        // No file can be made beside it: the result is made elsewhere and
        // copied into the existing file.
        fdTemp = CreateTemp(TempDirectory(), m_szFinal, &m_szTemp);
        m_bInPlace = true;
    }
    if (fdTemp < 0) {
        return OutputStatus::Refused;
    }
    Tell(m_szTemp.c_str());
    if (m_bExisting && !m_bInPlace) {
        // A rename would split a file with other names from them, and a new
        // file must carry the owner and group the old one had.
        if (st.st_nlink > 1) {
            m_bInPlace = true;
        } else if (fchown(fdTemp, st.st_uid, st.st_gid) != 0) {
            if (fchown(fdTemp, static_cast<uid_t>(-1), st.st_gid) != 0) { /* the copy keeps both */ }
            m_bInPlace = true;
        }
        if (!m_bInPlace && fchmod(fdTemp, st.st_mode & 07777) != 0) {
            m_bInPlace = true;
        }
    }
    m_pFile = fdopen(fdTemp, "wb");
    if (m_pFile == nullptr) {
        const int nErr = errno;
        close(fdTemp);
        errno = nErr;
        return OutputStatus::Failed;
    }
    return OutputStatus::Ok;
}

bool OutputFile::CopyInPlace()
{
    const int fdTemp = open(m_szTemp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fdTemp < 0) {
        return false;
    }
    const bool bOk = CopyFrom(fdTemp);
    const int nErr = errno;
    close(fdTemp);
    errno = nErr;
    return bOk;
}

bool OutputFile::CopyFrom(int fdTemp)
{
    struct stat st {};
    if (fstat(fdTemp, &st) != 0) {
        return false;
    }
    struct stat stOld {};
    if (fstat(m_fdOld, &stOld) != 0) {
        return false;
    }
#ifdef __linux__
    // Room first, so a full file system refuses before the old bytes are touched.
    if (st.st_size > stOld.st_size &&
        fallocate(m_fdOld, FALLOC_FL_KEEP_SIZE, 0, st.st_size) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS) {
        return false;
    }
#endif
    unsigned char* pBuf = static_cast<unsigned char*>(std::malloc(kCopyChunk));
    if (pBuf == nullptr) {
        errno = ENOMEM;
        return false;
    }
    bool bOk = true;
    for (off_t nAt = 0; bOk && nAt < st.st_size;) {
        const ssize_t n = pread(fdTemp, pBuf, kCopyChunk, nAt);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            bOk = false;
            break;
        }
        bOk = WriteAll(m_fdOld, pBuf, static_cast<std::size_t>(n), nAt);
        nAt += n;
    }
    // The buffer held plaintext.
    std::memset(pBuf, 0, kCopyChunk);
    std::free(pBuf);
    return bOk && ftruncate(m_fdOld, st.st_size) == 0;
}

OutputStatus OutputFile::Commit(const FileId& input)
{
    if (std::fflush(m_pFile) != 0) { // late write errors (a full disk) surface here
        return OutputStatus::Failed;
    }
    if (m_bStdout) {
        return std::ferror(m_pFile) ? OutputStatus::Failed : OutputStatus::Ok;
    }
    // An old file goes only once the new one is on the disk.
    if (m_bExisting && !m_bInPlace && fsync(fileno(m_pFile)) != 0) {
        return OutputStatus::Failed;
    }
    std::FILE* pFile = m_pFile;
    m_pFile = nullptr;
    if (std::fclose(pFile) != 0) { // a network file system may tell of a failed write only now
        return OutputStatus::Failed;
    }
    if (m_szTemp.empty()) {
        return OutputStatus::Ok;
    }
    // The path may have been swapped since it was opened: the result must
    // not land on the input, nor on a file other than the one opened.
    if (PathIsFile(m_szFinal, input)) {
        return OutputStatus::IsInput;
    }
    if (m_bExisting && !PathIsFile(m_szFinal, m_idOld)) {
        errno = EAGAIN;
        return OutputStatus::Refused;
    }
    if (!m_bInPlace) {
        if (std::rename(m_szTemp.c_str(), m_szFinal.c_str()) == 0) {
            m_szTemp.clear();
            Tell(nullptr);
            if (m_bExisting) {
                const std::string szDir = DirOf(m_szFinal);
                const int fdDir = open(szDir.empty() ? "." : szDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (fdDir >= 0) {
                    fsync(fdDir);
                    close(fdDir);
                }
            }
            return OutputStatus::Ok;
        }
        if (!m_bExisting || (errno != EPERM && errno != EACCES)) {
            return OutputStatus::Failed;
        }
        // The directory does not let this caller replace the name (a sticky
        // directory): the file itself is still writable.
    }
    Tell(nullptr); // the copy is not to be cut short
    if (!CopyInPlace()) {
        return OutputStatus::Failed;
    }
    return OutputStatus::Ok;
}

} // namespace Varnel
