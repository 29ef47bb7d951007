// Console layer of orvex-mp4: the terminal and the few file questions whose
// form differs between POSIX (orvex_mp4_console_posix.cpp: stat,
// non-blocking opens) and Windows (orvex_mp4_console_win32.cpp: the console
// API, file handles). The interrupts are the platform layer's
// (interrupts.h). Paths are narrow strings.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvex_cli {

// Standard input / standard error is a terminal (a console on Windows).
bool StdinIsTerminal();
bool StderrIsTerminal();

// Something is at the path (links not followed).
bool PathExists(const char* szPath);
// Length of what the path names (links followed); false when it cannot be
// examined.
bool PathSize(const char* szPath, uint64_t* pSize);
// Length of a regular file; false for anything else.
bool RegularFileSize(const char* szPath, uint64_t* pSize);
// Both paths name one file.
bool SameFile(const char* szA, const char* szB);

// What is under a name, to tell afterwards whether it was touched.
struct FileStamp {
    bool bExists = false;
    uint64_t nVolume = 0;
    uint64_t nIndex = 0;
    uint64_t nSize = 0;
    int64_t nModified = 0;     // seconds
    int64_t nModifiedSub = 0;  // below the second, in the platform's unit
};
FileStamp StampOf(const char* szPath);
bool SameStamp(const FileStamp& a, const FileStamp& b);

// The first bytes of an input, opened so that a pipe without a writer does
// not block: nOpenError is the errno of a failed open (0 once opened); the
// kind is known once opened; nGot is the count read from a regular file (-1
// when not read or failed, with nReadError).
struct InputHead {
    int nOpenError = 0;
    bool bRegular = false;
    bool bDirectory = false;
    long long nGot = -1;
    int nReadError = 0;
};
InputHead ReadInputHead(const char* szPath, uint8_t* pBuf, size_t nMax);


} // namespace orvex_cli
