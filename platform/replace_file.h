// Replacing a file the way `cp` and the kernel allow it, for both libraries'
// outputs. The output path is opened for writing before anything is written,
// so the system judges it as for any writer (permissions, read-only files and
// mounts, links in shared directories). A regular file (or a path with no
// file) is written under a temporary name beside the file it ends up as, and
// only a complete result takes that file's place: by a replace once its data
// are on the disk, when the new file can carry the old one's owner, group and
// mode and the old one has one name; otherwise (another user's file in a
// sticky directory, a directory the caller may not write, where the temporary
// file goes to the user's temporary directory, hard links, an owner or group
// the caller cannot give) by copying it into the old file in place. Devices
// and FIFOs are written directly. Any failure before the replace keeps the old
// file as it was. The platform layer (platform.h) does each step.
#pragma once

#include <limits.h>
#include <stdint.h>
#include <stdio.h>

// Told the temporary file's path whenever one exists that an interrupt
// handler may remove, and null once there is none to remove (it has its final
// name, or it is being copied into the existing file, which should not be cut
// short).
typedef void (*ReplaceTempFn)(void* pUser, const char* szTempPath);

constexpr int kMaxNotedInputs = 2;

// What differs between the outputs that use this.
struct ReplacePolicy {
    const char* szTempTag; // between the name and the random suffix, e.g. ".orvex-"
    // Every file made is readable by its owner alone until it carries the old
    // file's mode (plaintext); otherwise a new file gets the mode the umask
    // gives.
    uint8_t bPrivate;
    // A failed run with no file at the path leaves what it wrote under the
    // output's name (the result may still be of use); otherwise it is removed.
    uint8_t bKeepPartial;
};

struct ReplaceFile {
    char szFinal[PATH_MAX]; // the file the output ends up as: links resolved
    char szTemp[PATH_MAX];  // where it is written; empty when written directly
    int fdOld;              // the existing output, open for writing; -1 without one
    uint64_t nOldVolume, nOldIndex;
    uint8_t bExisting;      // a regular file sat at the output path
    uint8_t bInPlace;       // the result is copied into it rather than replacing it; 2: its bytes were touched
    uint8_t nInputs;
    uint64_t aInputVolume[kMaxNotedInputs], aInputIndex[kMaxNotedInputs];
    int nErrno;             // why the last step failed
    ReplacePolicy stPolicy;
    ReplaceTempFn pfnTemp;
    void* pTempUser;
};

// Clears the record, keeping the policy, the callback and the noted inputs.
void ReplaceFileReset(ReplaceFile* pOut);
// Notes an input: the result must never take its place.
void ReplaceFileNoteInput(ReplaceFile* pOut, uint64_t nVolume, uint64_t nIndex);

enum ReplaceOpen {
    kReplaceOpened = 0,
    kReplaceIsInput = 1, // the file at the path is a noted input
    kReplaceRefused = 2, // the path or a step before writing was refused (nErrno)
    kReplaceFailed = 3,  // no stream could be made over the file (nErrno)
};
// Opens what the output is written into: *ppFile, a stream for writing.
// bNewUnderName: where no file sits at the path, the output is created under
// its own name (exclusively) rather than a temporary one, so a run cut short
// leaves it where its user looks for it.
ReplaceOpen ReplaceFileOpen(ReplaceFile* pOut, const char* szPath, bool bNewUnderName, FILE** ppFile);

enum ReplaceFinish {
    kReplaceDone = 0,       // the file has its final name (or was written directly)
    kReplaceDiscarded = 1,  // the temporary file was removed; an old file is as it was
    kReplaceOntoInput = 2,  // the output path names an input now: the result was removed
    kReplaceNotDone = 3,    // sync, replace or copy failed; the old file is as it was
    kReplaceCopyFailed = 4, // the copy into the existing file failed midway
};
// After the written stream has been closed. bComplete: the result is whole.
ReplaceFinish ReplaceFileFinish(ReplaceFile* pOut, bool bComplete);
