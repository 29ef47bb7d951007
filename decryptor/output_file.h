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

#include "replace_file.h"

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

// The plaintext's file, replaced the way `cp` and the kernel allow it
// (replace_file.h): every file made is readable by its owner alone until it
// carries the old file's mode, the temporary name ends in ".varnel-" and six
// characters, and a failure leaves no plaintext behind.
class OutputFile {
public:
    OutputFile();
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
    ReplaceFile m_stFile;
    std::FILE* m_pFile = nullptr;
    bool m_bOpen = false; // m_stFile holds an output that is not finished
    bool m_bStdout = false;
};

} // namespace Varnel

#endif // VARNEL_OUTPUT_FILE_H
