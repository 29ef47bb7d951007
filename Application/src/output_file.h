// The output file of a session and the checks that keep a run from eating its
// own inputs: same-file detection (device and inode, links followed), regular
// input files, and replacing the output the way `cp` and the kernel allow it.
// Every call into the operating system for the output lives in output_file.cpp.
#pragma once

#include <limits.h>
#include <stdint.h>
#include <stdio.h>

// True when both paths name one existing file (through symbolic or hard links
// alike). A path that does not exist is never the same file as another.
bool IsSameFile(const char* szPathA, const char* szPathB);

// True when the path names an existing regular file (links followed). Devices,
// FIFOs, sockets and directories have no finite length to count or measure.
bool IsRegularFile(const char* szPath);

// Told the temporary file's path whenever one exists that a signal handler may
// remove, and null once there is none to remove (it has its final name, or it
// is being copied into the existing file, which should not be cut short).
typedef void (*OutputTempFn)(void* pUser, const char* szTempPath);

constexpr int kMaxNotedInputs = 2;

// Where the output is written and how it ends up. The output path is opened
// for writing before anything is written, so the kernel judges it as for any
// writer (permissions, read-only mounts, links in shared directories); a link
// in a sticky world-writable directory that belongs to neither the caller nor
// the directory's owner is refused also where the system does not check that.
// A regular file (or a path not there yet) is written under a temporary name
// beside the file it ends up as. An existing file is then replaced by rename
// (after an fsync) when the new file can carry its owner, group and mode and
// it has one name; otherwise (another user's file in a sticky directory, a
// directory the caller may not write, where the temporary file goes to
// $TMPDIR, hard links, an owner or group the caller cannot give) the complete
// file is copied into it in place. Devices and FIFOs are written directly.
// A recording (bNewUnderName) into a path with no file is created under its
// own name, exclusively, so a crash leaves it where its user looks for it.
struct OutputFile {
    char szFinal[PATH_MAX]; // the file the output ends up as: links resolved
    char szTemp[PATH_MAX];  // where it is written; empty when written directly
    int fdOld;              // the existing output, open for writing; -1 without one
    uint64_t nOldDev, nOldIno;
    uint8_t bExisting;      // a regular file sat at the output path
    uint8_t bInPlace;       // the result is copied into it rather than renamed
    uint8_t nInputs;
    uint64_t aInputDev[kMaxNotedInputs], aInputIno[kMaxNotedInputs];
    int nErrno;             // why the last step failed
    OutputTempFn pfnTemp;
    void* pTempUser;
};

// Clears the record (keeping pfnTemp and pTempUser).
void OutputFileReset(OutputFile* pOut);
// Creates the file the session writes into; null on failure (see
// OutputFileReason). bNewUnderName: where no file sits at the path, the
// output is created under its own name rather than a temporary one (a
// fragmented recording, playable up to its last fragment when cut short).
FILE* OutputFileCreate(OutputFile* pOut, const char* szPath, bool bNewUnderName);
// Notes an open input: the result must not take its place.
void OutputFileNoteInput(OutputFile* pOut, FILE* pInput);

enum OutputFinish {
    kOutputDone = 0,       // the file has its final name (or was written directly)
    kOutputDiscarded = 1,  // the temporary file was removed; an old file is as it was
    kOutputIsInput = 2,    // the output path names an input now: the result was removed
    kOutputFailed = 3,     // sync, rename or copy failed; the old file is as it was
    kOutputCopyFailed = 4, // the copy into the existing file failed midway
};
// After the written file has been closed. bComplete: the run succeeded.
// A failed run over an existing file removes the temporary file and keeps the
// old one; a failed run without one leaves its partial result under the name.
OutputFinish OutputFileFinish(OutputFile* pOut, bool bComplete);
// The system's reason for the last failure, for the log.
const char* OutputFileReason(const OutputFile* pOut);
