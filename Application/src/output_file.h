// The output file of a session and the checks that keep a run from eating its
// own inputs: same-file detection (device and inode, links followed), regular
// input files, replacing the output the way `cp` and the kernel allow it, and
// the writes the core's write descriptors ask for. The platform layer
// (platform.h) makes every call into the operating system.
#pragma once

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "orvex_muxer.h"
#include "replace_file.h"

// True when both paths name one existing file (through symbolic or hard links
// alike). A path that does not exist is never the same file as another.
bool IsSameFile(const char* szPathA, const char* szPathB);

// True when the path names an existing regular file (links followed). Devices,
// FIFOs, sockets and directories have no finite length to count or measure.
bool IsRegularFile(const char* szPath);

// Told the temporary file's path whenever one exists that a signal handler may
// remove, and null once there is none to remove (it has its final name, or it
// is being copied into the existing file, which should not be cut short).
typedef ReplaceTempFn OutputTempFn;

// Where the output is written and how it ends up: replaced the way `cp` and
// the kernel allow it (replace_file.h), under a temporary name ending in
// ".orvex-" and six characters. A run that fails with no file at the path
// leaves what it wrote under the output's name.
typedef ReplaceFile OutputFile;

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
    kOutputDone = kReplaceDone,             // the file has its final name (or was written directly)
    kOutputDiscarded = kReplaceDiscarded,   // the temporary file was removed; an old file is as it was
    kOutputIsInput = kReplaceOntoInput,     // the output path names an input now: the result was removed
    kOutputFailed = kReplaceNotDone,        // sync, rename or copy failed; the old file is as it was
    kOutputCopyFailed = kReplaceCopyFailed, // the copy into the existing file failed midway
};
// After the written file has been closed. bComplete: the run succeeded.
// A failed run over an existing file removes the temporary file and keeps the
// old one; a failed run without one leaves its partial result under the name.
OutputFinish OutputFileFinish(OutputFile* pOut, bool bComplete);
// The system's reason for the last failure, for the log.
const char* OutputFileReason(const OutputFile* pOut);

// ---- Applying the core's write descriptors -----------------------------------

// The session's writes into its output file. The media bytes the core puts
// into the output buffer wait there, [nPendingHead, nOffset) of the buffer,
// and go to the file in large writes; nFilePos is where the next of them
// lands, and nPendingHead keeps their addresses congruent to their file
// offsets modulo 64 (the kernel copies co-aligned data fastest).
struct OutputWriter {
    FILE* pFile;
    uint64_t nFilePos;
    uint32_t nPendingHead;
    // A write, seek, flush or close failed: the file can no longer be
    // consistent.
    uint8_t bFailed;
    // Reads the file back for the fragmented layout's close.
    FILE* pReadBack;
};

enum OutputWriteResult {
    kWriteOk = 0,
    kWriteShort = 1,  // fewer bytes reached the file than asked
    kWriteNoSeek = 2, // the file cannot be positioned, e.g. a pipe
};

// Starts writing at the beginning of a file just created.
void OutputWriterStart(OutputWriter* pWriter, FILE* pFile);
// Positions the file as a write descriptor says (its length not used).
bool OutputSeek(OutputWriter* pWriter, const FileWriteDesc* pDesc);
// Writes n bytes where the file stands; *pnWritten tells how many arrived.
bool OutputWrite(OutputWriter* pWriter, const uint8_t* p, size_t n, size_t* pnWritten);
// Positions as the descriptor says and writes its nLength bytes from p.
OutputWriteResult OutputWriteDesc(OutputWriter* pWriter, const FileWriteDesc* pDesc, const uint8_t* p,
                                  size_t* pnWritten);
// Where waiting bytes start in an empty buffer.
uint32_t OutputPendingHead(const OutputWriter* pWriter, const BufDesc* pBuffer);
// Writes the waiting bytes; the buffer is empty afterwards.
bool OutputFlushPending(OutputWriter* pWriter, BufDesc* pBuffer, size_t* pnWritten);
// Applies what one core write into the buffer (at its nOffset) asks: bytes
// right behind the previous write wait with the others; bytes for elsewhere
// in the file go out at once, after the waiting ones. The buffer is empty
// afterwards in the second case.
OutputWriteResult OutputApplyWrite(OutputWriter* pWriter, BufDesc* pBuffer, const FileWriteDesc* pDesc,
                                   size_t* pnWritten);
// The fragmented layout's file access: the core names a position behind
// bytes that may still wait in the buffer, so they go first; the buffer
// stays as lent, since the core is in the middle of a write into it. The
// write comes back to the end of the file afterwards.
bool OutputWriteAt(OutputWriter* pWriter, BufDesc* pBuffer, uint64_t nPosition, const uint8_t* p, uint32_t n);
// Reads n bytes at nPosition of the file written at szPath.
bool OutputReadAt(OutputWriter* pWriter, BufDesc* pBuffer, const char* szPath, uint64_t nPosition, uint8_t* p,
                  uint32_t n);
// Closes the reader and the file (flushed first: a file system may report a
// failed write only now); false when the close failed.
bool OutputWriterClose(OutputWriter* pWriter);
