// Replacing the output file the way `cp` and the kernel allow it: the path is
// opened for writing before anything is written, so every permission and link
// rule of the kernel applies; the plaintext is written into a temporary file
// and only a complete result replaces an existing file; a failure leaves the
// old file exactly as it was.
#ifndef VARNEL_OUTPUT_FILE_H
#define VARNEL_OUTPUT_FILE_H

#include <cstddef>
#include <cstdio>
#include <string>

namespace Varnel {

// Device and inode of an open file.
struct FileId {
    unsigned long long nDev = 0;
    unsigned long long nIno = 0;
};

// The identity of an open stream; false when it cannot be read.
bool IdOfOpenFile(std::FILE* pFile, FileId* pId);
// True when the path (links followed) is the file of the identity.
bool PathIsFile(const std::string& szPath, const FileId& id);
// True when the open stream is a directory (or cannot be examined): it opens
// on POSIX but has no bytes to give.
bool IsDirectoryFile(std::FILE* pFile);

// Told the name of the temporary file whenever one exists that a signal
// handler should remove, and null once there is none to remove (the file has
// taken the output's place, or the copy into the existing file has begun, which
// must not be cut short).
using TempFileFn = void (*)(void* pUser, const char* szTempPath);

enum class OutputStatus {
    Ok,
    IsInput,  // the output is the input file
    Refused,  // the kernel or the link rule refuses the path; errno says why
    Failed,   // a write, flush, sync, rename or copy failed; errno says why
};

// An existing regular file is replaced by rename when the new file can carry
// its owner, group and mode and it has one name; otherwise (another user's
// file in a sticky directory, a directory the caller may not write, a file
// with hard links, an owner or group the caller cannot give) the complete
// temporary file is copied into it in place. A new file is created with mode
// 0600. Devices and FIFOs are written directly.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // A file not committed is removed; the old output stays as it was.
    ~OutputFile();

    OutputStatus Open(const std::string& szPath, const FileId& input, TempFileFn pfnTemp, void* pUser);
    // Writes into the process's standard output; nothing is replaced.
    OutputStatus OpenStandardOutput();

    std::FILE* File() const { return m_pFile; }

    // Puts the complete result in place. Checks again that the output is not
    // the input first.
    OutputStatus Commit(const FileId& input);

private:
    bool CopyInPlace();
    bool CopyFrom(int fdTemp);
    void Tell(const char* szPath);

    std::string m_szFinal; // where the result ends up: links resolved
    std::string m_szTemp;  // empty when written directly
    std::FILE* m_pFile = nullptr;
    int m_fdOld = -1;      // the existing output, open for writing
    FileId m_idOld;
    bool m_bExisting = false;
    bool m_bInPlace = false;
    bool m_bStdout = false;
    TempFileFn m_pfnTemp = nullptr;
    void* m_pUser = nullptr;
};

} // namespace Varnel

#endif // VARNEL_OUTPUT_FILE_H
