// The output file of a decryption on Windows: the same rules as on POSIX
// (output_file.cpp) in the form Windows gives them. The path is opened for
// writing first, so Windows' own access rules apply; the plaintext goes into
// a temporary file beside it (CREATE_NEW, shared for reading only) and
// replaces an existing file by MoveFileEx only when complete; a file with
// other hard links is copied into in place. Identity is the volume serial
// number and file index. Windows has no owner and mode bits to carry over:
// the new file takes the access rights its folder hands down, and a
// read-only file is not replaced.
#include "output_file.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace Varnel {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr std::size_t kMaxName = 255;
constexpr DWORD kCopyChunk = 1u << 20;

std::string DirOf(const std::string& szPath)
{
    std::size_t nDir = 0;
    for (std::size_t i = 0; i < szPath.size(); ++i) {
        if (szPath[i] == '\\' || szPath[i] == '/' || (i == 1 && szPath[i] == ':')) {
            nDir = i + 1;
        }
    }
    return szPath.substr(0, nDir);
}

HANDLE OpenForQuery(const std::string& szPath)
{
    return CreateFileA(szPath.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool IdOfHandle(HANDLE h, FileId* pId, DWORD* pnLinks = nullptr)
{
    BY_HANDLE_FILE_INFORMATION st;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &st)) {
        return false;
    }
    pId->nDev = st.dwVolumeSerialNumber;
    pId->nIno = (static_cast<unsigned long long>(st.nFileIndexHigh) << 32) | st.nFileIndexLow;
    if (pnLinks != nullptr) {
        *pnLinks = st.nNumberOfLinks;
    }
    return true;
}

bool SameId(const FileId& a, const FileId& b)
{
    return a.nDev == b.nDev && a.nIno == b.nIno;
}

void SetErrno()
{
    const DWORD n = GetLastError();
    errno = n == ERROR_FILE_NOT_FOUND || n == ERROR_PATH_NOT_FOUND ? ENOENT
            : n == ERROR_ACCESS_DENIED || n == ERROR_SHARING_VIOLATION ? EACCES
            : n == ERROR_DISK_FULL || n == ERROR_HANDLE_DISK_FULL ? ENOSPC
                                                                   : EIO;
}

// A symbolic link (or junction) at the path is followed to the file it names.
std::string ResolveOutputPath(const std::string& szPath)
{
    const DWORD nAttr = GetFileAttributesA(szPath.c_str());
    if (nAttr == INVALID_FILE_ATTRIBUTES || (nAttr & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return szPath;
    }
    HANDLE h = OpenForQuery(szPath);
    if (h == INVALID_HANDLE_VALUE) {
        return szPath; // a link to nothing yet: created through it
    }
    char szFinal[MAX_PATH + 8];
    const DWORD n = GetFinalPathNameByHandleA(h, szFinal, sizeof szFinal, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(h);
    if (n == 0 || n >= sizeof szFinal) {
        return std::string();
    }
    // "\\?\C:\dir\name" names the same file as "C:\dir\name".
    return std::strncmp(szFinal, "\\\\?\\", 4) == 0 ? std::string(szFinal + 4) : std::string(szFinal);
}

// Creates "<dir><name>.varnel-XXXXXX" exclusively, for reading and writing.
HANDLE CreateTemp(const std::string& szDir, const std::string& szFinal, std::string* pTemp)
{
    std::string szName = szFinal.substr(DirOf(szFinal).size());
    if (szName.size() > kMaxName - 14) {
        szName.resize(kMaxName - 14); // the name still shows where it belongs
    }
    static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    LARGE_INTEGER nCounter;
    QueryPerformanceCounter(&nCounter);
    std::uint64_t nSeed = static_cast<std::uint64_t>(nCounter.QuadPart) ^
                          (static_cast<std::uint64_t>(GetCurrentProcessId()) << 40) ^ GetTickCount64();
    for (int nTry = 0; nTry < 100; ++nTry) {
        nSeed = nSeed * 6364136223846793005ull + 1442695040888963407ull;
        std::uint64_t r = nSeed >> 16;
        std::string szTemp = szDir + szName + ".varnel-";
        for (int i = 0; i < 6; ++i, r /= 36) {
            szTemp.push_back(kDigits[r % 36]);
        }
        HANDLE h = CreateFileA(szTemp.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            *pTemp = szTemp;
            return h;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) {
            break;
        }
    }
    SetErrno();
    return INVALID_HANDLE_VALUE;
}

HANDLE HandleOfFd(int fd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

} // namespace

bool IdOfOpenFile(std::FILE* pFile, FileId* pId)
{
    return pFile != nullptr && IdOfHandle(HandleOfFd(_fileno(pFile)), pId);
}

bool PathIsFile(const std::string& szPath, const FileId& id)
{
    HANDLE h = OpenForQuery(szPath);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    FileId st;
    const bool bSame = IdOfHandle(h, &st) && SameId(st, id);
    CloseHandle(h);
    return bSame;
}

OutputFile::~OutputFile()
{
    if (m_pFile != nullptr && !m_bStdout) {
        std::fclose(m_pFile);
    }
    if (!m_szTemp.empty()) {
        DeleteFileA(m_szTemp.c_str());
        Tell(nullptr);
    }
    if (m_fdOld >= 0) {
        _close(m_fdOld);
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
    // Plaintext byte for byte: no CR added in front of a 0x0A.
    _setmode(_fileno(stdout), _O_BINARY);
    m_pFile = stdout;
    m_bStdout = true;
    return OutputStatus::Ok;
}

OutputStatus OutputFile::Open(const std::string& szPath, const FileId& input, TempFileFn pfnTemp, void* pUser)
{
    m_pfnTemp = pfnTemp;
    m_pUser = pUser;
    m_szFinal = ResolveOutputPath(szPath);
    if (m_szFinal.empty()) {
        errno = ENAMETOOLONG;
        return OutputStatus::Refused;
    }
    // Windows judges the path as for any writer (access rights, read-only
    // files and volumes); nothing is truncated.
    HANDLE hOld = CreateFileA(szPath.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD nLinks = 1;
    if (hOld != INVALID_HANDLE_VALUE) {
        const bool bDisk = GetFileType(hOld) == FILE_TYPE_DISK;
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(hOld), _O_WRONLY | _O_BINARY);
        if (fd < 0) {
            CloseHandle(hOld);
            errno = EIO;
            return OutputStatus::Failed;
        }
        m_fdOld = fd;
        if (!bDisk) { // a device (NUL, a console) or a pipe has nothing to keep
            m_pFile = _fdopen(fd, "wb");
            if (m_pFile == nullptr) {
                return OutputStatus::Failed;
            }
            m_fdOld = -1;
            return OutputStatus::Ok;
        }
        if (!IdOfHandle(hOld, &m_idOld, &nLinks)) {
            SetErrno();
            return OutputStatus::Refused;
        }
        if (SameId(m_idOld, input)) {
            return OutputStatus::IsInput;
        }
        m_bExisting = true;
    } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
        SetErrno();
        return OutputStatus::Refused;
    }

    HANDLE hTemp = CreateTemp(DirOf(m_szFinal), m_szFinal, &m_szTemp);
    if (hTemp == INVALID_HANDLE_VALUE && m_bExisting) {
        // No file can be made beside it: the result is made in the user's
        // temporary folder and copied into the existing file.
        char szTempDir[MAX_PATH + 1];
        const DWORD n = GetTempPathA(sizeof szTempDir, szTempDir);
        if (n > 0 && n < sizeof szTempDir) {
            hTemp = CreateTemp(szTempDir, m_szFinal, &m_szTemp);
            m_bInPlace = true;
        }
    }
    if (hTemp == INVALID_HANDLE_VALUE) {
        return OutputStatus::Refused;
    }
    Tell(m_szTemp.c_str());
    // A rename would split a file with other names from them.
    if (m_bExisting && nLinks > 1) {
        m_bInPlace = true;
    }
    const int fdTemp = _open_osfhandle(reinterpret_cast<intptr_t>(hTemp), _O_RDWR | _O_BINARY);
    if (fdTemp < 0) {
        CloseHandle(hTemp);
        errno = EIO;
        return OutputStatus::Failed;
    }
    m_pFile = _fdopen(fdTemp, "w+b");
    if (m_pFile == nullptr) {
        _close(fdTemp);
        return OutputStatus::Failed;
    }
    return OutputStatus::Ok;
}

bool OutputFile::CopyInPlace()
{
    HANDLE hTemp = HandleOfFd(_fileno(m_pFile));
    HANDLE hOld = HandleOfFd(m_fdOld);
    LARGE_INTEGER nZero{};
    if (!SetFilePointerEx(hTemp, nZero, nullptr, FILE_BEGIN) || !SetFilePointerEx(hOld, nZero, nullptr, FILE_BEGIN)) {
        SetErrno();
        return false;
    }
    unsigned char* pBuf = static_cast<unsigned char*>(std::malloc(kCopyChunk));
    if (pBuf == nullptr) {
        errno = ENOMEM;
        return false;
    }
    bool bOk = true;
    for (;;) {
        DWORD nRead = 0;
        if (!ReadFile(hTemp, pBuf, kCopyChunk, &nRead, nullptr)) {
            bOk = false;
            break;
        }
        if (nRead == 0) {
            break;
        }
        DWORD nWritten = 0;
        if (!WriteFile(hOld, pBuf, nRead, &nWritten, nullptr) || nWritten != nRead) {
            bOk = false;
            break;
        }
    }
    if (!bOk) {
        SetErrno();
    }
    // The buffer held plaintext.
    SecureZeroMemory(pBuf, kCopyChunk);
    std::free(pBuf);
    return bOk && SetEndOfFile(hOld) && FlushFileBuffers(hOld);
}

OutputStatus OutputFile::Commit(const FileId& input)
{
    if (std::fflush(m_pFile) != 0) { // late write errors (a full disk) surface here
        return OutputStatus::Failed;
    }
    if (m_bStdout) {
        return std::ferror(m_pFile) ? OutputStatus::Failed : OutputStatus::Ok;
    }
    if (m_szTemp.empty()) {
        std::FILE* pFile = m_pFile;
        m_pFile = nullptr;
        return std::fclose(pFile) == 0 ? OutputStatus::Ok : OutputStatus::Failed;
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
        // Windows moves no open file: both handles close first; the data
        // reach the disk before the old file goes.
        const bool bFlushed = FlushFileBuffers(HandleOfFd(_fileno(m_pFile))) != 0;
        std::FILE* pFile = m_pFile;
        m_pFile = nullptr;
        if (std::fclose(pFile) != 0 || !bFlushed) {
            return OutputStatus::Failed;
        }
        if (m_fdOld >= 0) {
            _close(m_fdOld);
            m_fdOld = -1;
        }
        if (!MoveFileExA(m_szTemp.c_str(), m_szFinal.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            SetErrno();
            return OutputStatus::Failed;
        }
        m_szTemp.clear();
        Tell(nullptr);
        return OutputStatus::Ok;
    }
    Tell(nullptr); // the copy is not to be cut short
    return CopyInPlace() ? OutputStatus::Ok : OutputStatus::Failed;
}

} // namespace Varnel

namespace Varnel {

bool IsDirectoryFile(std::FILE* pFile)
{
    BY_HANDLE_FILE_INFORMATION st;
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(pFile)));
    if (h == INVALID_HANDLE_VALUE) {
        return true;
    }
    return GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &st) &&
           (st.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

} // namespace Varnel
