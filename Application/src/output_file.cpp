// The session's output file: the replacement policy set for MP4 output, the
// identity checks of the inputs, and the writes the core's write descriptors
// ask for (positioned, gathered in the output buffer into large writes, and
// written back around the waiting bytes where the fragmented layout revisits
// its headers).
#include "output_file.h"

#include <errno.h>
#include <string.h>

#include "platform.h"

namespace {

constexpr uint32_t kAlign = 64;

// A failed run leaves a partial MP4 where no file was: it may still play up
// to its last complete part.
constexpr ReplacePolicy kMp4Output = {".orvex-", 0, 1};

} // namespace

bool IsSameFile(const char* szPathA, const char* szPathB) {
    PlatformFileInfo a, b;
    return szPathA && szPathB && PlatformStat(szPathA, &a) && PlatformStat(szPathB, &b) && a.bIdentified &&
           b.bIdentified && PlatformSameFile(a, b);
}

bool IsRegularFile(const char* szPath) {
    PlatformFileInfo st;
    return PlatformStat(szPath, &st) && st.bRegular;
}

void OutputFileReset(OutputFile* pOut) {
    pOut->nInputs = 0;
    ReplaceFileReset(pOut);
}

FILE* OutputFileCreate(OutputFile* pOut, const char* szPath, bool bNewUnderName) {
    OutputFileReset(pOut);
    pOut->stPolicy = kMp4Output;
    FILE* pFile = nullptr;
    if (ReplaceFileOpen(pOut, szPath, bNewUnderName, &pFile) != kReplaceOpened) return nullptr;
    return pFile;
}

void OutputFileNoteInput(OutputFile* pOut, FILE* pInput) {
    PlatformFileInfo st;
    if (!PlatformStatFile(pInput, &st) || !st.bIdentified) return;
    ReplaceFileNoteInput(pOut, st.nVolume, st.nIndex);
}

OutputFinish OutputFileFinish(OutputFile* pOut, bool bComplete) {
    return static_cast<OutputFinish>(ReplaceFileFinish(pOut, bComplete));
}

const char* OutputFileReason(const OutputFile* pOut) { return strerror(pOut->nErrno ? pOut->nErrno : EIO); }

void OutputWriterStart(OutputWriter* w, FILE* pFile) {
    w->pFile = pFile;
    w->nFilePos = 0;
    if (!pFile) return;
    // Frames are gathered in the output buffer and leave it in large writes.
    setvbuf(pFile, nullptr, _IONBF, 0);
}

bool OutputSeek(OutputWriter* w, const FileWriteDesc* d) {
    int nResult = 0;
    if (d->bAbsolute) {
        w->nFilePos = d->nPosition;
        nResult = _fseeki64(w->pFile, static_cast<int64_t>(d->nPosition), SEEK_SET);
    } else if (d->nPosition != 0) { // 0: right after the previous write
        w->nFilePos += d->nPosition;
        nResult = _fseeki64(w->pFile, static_cast<int64_t>(d->nPosition), SEEK_CUR);
    }
    if (nResult != 0) w->bFailed = 1;
    return nResult == 0;
}

bool OutputWrite(OutputWriter* w, const uint8_t* p, size_t n, size_t* pnWritten) {
    *pnWritten = n ? fwrite(p, 1, n, w->pFile) : 0;
    w->nFilePos += *pnWritten;
    if (*pnWritten != n) w->bFailed = 1;
    return *pnWritten == n;
}

OutputWriteResult OutputWriteDesc(OutputWriter* w, const FileWriteDesc* d, const uint8_t* p, size_t* pnWritten) {
    *pnWritten = 0;
    if (!OutputSeek(w, d)) return kWriteNoSeek;
    return OutputWrite(w, p, d->nLength, pnWritten) ? kWriteOk : kWriteShort;
}

uint32_t OutputPendingHead(const OutputWriter* w, const BufDesc* o) {
    const uintptr_t nAddr = reinterpret_cast<uintptr_t>(o->pBuf);
    return static_cast<uint32_t>((w->nFilePos - nAddr) & (kAlign - 1));
}

bool OutputFlushPending(OutputWriter* w, BufDesc* o, size_t* pnWritten) {
    bool bOk = true;
    *pnWritten = 0;
    if (o->pBuf && w->pFile && o->nOffset > w->nPendingHead)
        bOk = OutputWrite(w, o->pBuf + w->nPendingHead, o->nOffset - w->nPendingHead, pnWritten);
    w->nPendingHead = OutputPendingHead(w, o);
    if (o->pBuf) o->nOffset = w->nPendingHead;
    return bOk;
}

OutputWriteResult OutputApplyWrite(OutputWriter* w, BufDesc* o, const FileWriteDesc* d, size_t* pnWritten) {
    *pnWritten = 0;
    if (!d->bAbsolute && d->nPosition == 0) {
        o->nOffset += d->nLength; // waits behind the earlier bytes
        return kWriteOk;
    }
    // A write elsewhere in the file: what waits goes first, then these bytes.
    const uint32_t nAt = o->nOffset;
    const uint32_t nHead = w->nPendingHead;
    OutputWriteResult eResult = kWriteOk;
    if (nAt > nHead && !OutputWrite(w, o->pBuf + nHead, nAt - nHead, pnWritten))
        eResult = kWriteShort;
    else
        eResult = OutputWriteDesc(w, d, o->pBuf + nAt, pnWritten);
    w->nPendingHead = OutputPendingHead(w, o);
    o->nOffset = w->nPendingHead;
    return eResult;
}

namespace {

// The waiting bytes go to the file, but the buffer stays as lent.
bool WriteWaiting(OutputWriter* w, BufDesc* o) {
    if (!o->pBuf || o->nOffset <= w->nPendingHead) return true;
    size_t nWritten = 0;
    if (!OutputWrite(w, o->pBuf + w->nPendingHead, o->nOffset - w->nPendingHead, &nWritten)) return false;
    w->nPendingHead = o->nOffset;
    return true;
}

} // namespace

bool OutputWriteAt(OutputWriter* w, BufDesc* o, uint64_t nPosition, const uint8_t* p, uint32_t n) {
    if (!w->pFile || !WriteWaiting(w, o)) return false;
    const uint64_t nEnd = w->nFilePos;
    size_t nWritten = 0;
    const FileWriteDesc stAt = {n, 1, nPosition};
    const FileWriteDesc stBack = {0, 1, nEnd};
    return OutputWriteDesc(w, &stAt, p, &nWritten) == kWriteOk && OutputSeek(w, &stBack);
}

bool OutputReadAt(OutputWriter* w, BufDesc* o, const char* szPath, uint64_t nPosition, uint8_t* p, uint32_t n) {
    if (!w->pFile || !WriteWaiting(w, o)) return false;
    if (!w->pReadBack) {
        w->pReadBack = fopen(szPath, "rb");
        if (!w->pReadBack) return false;
        setvbuf(w->pReadBack, nullptr, _IONBF, 0);
    }
    if (_fseeki64(w->pReadBack, static_cast<int64_t>(nPosition), SEEK_SET) != 0) return false;
    return fread(p, 1, n, w->pReadBack) == n;
}

bool OutputWriterClose(OutputWriter* w) {
    // The reader first: on Windows an open handle keeps the file from being
    // renamed into the output's place or removed.
    if (w->pReadBack) fclose(w->pReadBack);
    w->pReadBack = nullptr;
    if (!w->pFile) return true;
    bool bClosed = fflush(w->pFile) == 0;
    bClosed = fclose(w->pFile) == 0 && bClosed;
    w->pFile = nullptr;
    if (!bClosed) w->bFailed = 1;
    return bClosed;
}
