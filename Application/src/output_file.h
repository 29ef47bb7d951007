// The output file of a session and the checks that keep a run from eating its
// own inputs: same-file detection (device and inode, links followed), regular
// input files, and the temporary name the output is written under until the
// session ends.
#pragma once

#include <limits.h>
#include <stdio.h>

// True when both paths name one existing file (through symbolic or hard links
// alike). A path that does not exist is never the same file as another.
bool IsSameFile(const char* szPathA, const char* szPathB);

// True when the path names an existing regular file (links followed). Devices,
// FIFOs, sockets and directories have no finite length to count or measure.
bool IsRegularFile(const char* szPath);

// Where the output is written and where it ends up. A regular file (or a
// path not there yet) is written under a temporary name in the directory of
// the file it ends up as, so a run that dies leaves the previous file as it
// was; anything else (a device, a FIFO) is written in place.
struct OutputFile {
    char szFinal[PATH_MAX]; // the file the output ends up as: links resolved
    char szTemp[PATH_MAX];  // where it is written; empty when written in place
};

// Creates the file the session writes into; null (errno set) on failure.
FILE* OutputFileCreate(OutputFile* pOut, const char* szPath);
// After the file has been closed: gives the written file its final name.
// 0, or -1 when the rename failed (the temporary file is then removed).
int OutputFileFinish(OutputFile* pOut);
