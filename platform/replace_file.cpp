// The one replacement policy over the platform layer's steps.
#include "replace_file.h"

#include <errno.h>
#include <string.h>

#include "platform.h"

namespace {

constexpr size_t kTempSuffix = 6;
constexpr size_t kMaxName = 255;

// Creates "<szDir><name><tag>XXXXXX" exclusively; the descriptor, or -1.
int CreateTemp(const ReplaceFile* pOut, const char* szDir, size_t nDir, bool bPrivate, char* szTemp) {
    const char* szName = pOut->szFinal + PlatformDirLength(pOut->szFinal);
    const char* szTag = pOut->stPolicy.szTempTag;
    const size_t nTag = strlen(szTag);
    size_t nBase = strlen(szName);
    const size_t nTail = nTag + kTempSuffix;
    if (nBase + nTail > kMaxName) nBase = kMaxName - nTail; // the name still shows its origin
    if (nDir + nBase + nTail >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(szTemp, szDir, nDir);
    memcpy(szTemp + nDir, szName, nBase);
    memcpy(szTemp + nDir + nBase, szTag, nTag);
    char* pSuffix = szTemp + nDir + nBase + nTag;
    static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    uint64_t nSeed = PlatformNameSeed();
    for (int nTry = 0; nTry < 100; ++nTry) {
        nSeed = nSeed * 6364136223846793005ull + 1442695040888963407ull;
        uint64_t r = nSeed >> 16;
        for (size_t i = 0; i < kTempSuffix; ++i, r /= 36) pSuffix[i] = kDigits[r % 36];
        pSuffix[kTempSuffix] = '\0';
        const int fd = PlatformCreateNew(szTemp, bPrivate);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

void Tell(const ReplaceFile* pOut, const char* szPath) {
    if (pOut->pfnTemp) pOut->pfnTemp(pOut->pTempUser, szPath);
}

void Forget(ReplaceFile* pOut) {
    PlatformClose(pOut->fdOld);
    pOut->fdOld = -1;
    pOut->szTemp[0] = '\0';
}

void RemoveTemp(ReplaceFile* pOut) {
    if (pOut->szTemp[0] != '\0') PlatformRemove(pOut->szTemp);
    Tell(pOut, nullptr);
    Forget(pOut);
}

bool IsNotedInput(const ReplaceFile* pOut, uint64_t nVolume, uint64_t nIndex) {
    for (int i = 0; i < pOut->nInputs; ++i)
        if (pOut->aInputVolume[i] == nVolume && pOut->aInputIndex[i] == nIndex) return true;
    return false;
}

// A stream over a descriptor written directly; -1 given back on failure.
ReplaceOpen StreamOver(ReplaceFile* pOut, int fd, FILE** ppFile) {
    *ppFile = PlatformStreamOf(fd);
    if (*ppFile) return kReplaceOpened;
    pOut->nErrno = errno;
    PlatformClose(fd);
    return kReplaceFailed;
}

} // namespace

void ReplaceFileReset(ReplaceFile* pOut) {
    const ReplacePolicy stPolicy = pOut->stPolicy;
    const ReplaceTempFn pfn = pOut->pfnTemp;
    void* pUser = pOut->pTempUser;
    const uint8_t nInputs = pOut->nInputs;
    uint64_t aVolume[kMaxNotedInputs], aIndex[kMaxNotedInputs];
    memcpy(aVolume, pOut->aInputVolume, sizeof aVolume);
    memcpy(aIndex, pOut->aInputIndex, sizeof aIndex);
    memset(pOut, 0, sizeof *pOut);
    pOut->fdOld = -1;
    pOut->stPolicy = stPolicy;
    pOut->pfnTemp = pfn;
    pOut->pTempUser = pUser;
    pOut->nInputs = nInputs;
    memcpy(pOut->aInputVolume, aVolume, sizeof aVolume);
    memcpy(pOut->aInputIndex, aIndex, sizeof aIndex);
}

void ReplaceFileNoteInput(ReplaceFile* pOut, uint64_t nVolume, uint64_t nIndex) {
    if (pOut->nInputs >= kMaxNotedInputs) return;
    pOut->aInputVolume[pOut->nInputs] = nVolume;
    pOut->aInputIndex[pOut->nInputs] = nIndex;
    ++pOut->nInputs;
}

ReplaceOpen ReplaceFileOpen(ReplaceFile* pOut, const char* szPath, bool bNewUnderName, FILE** ppFile) {
    ReplaceFileReset(pOut);
    *ppFile = nullptr;
    if (!PlatformResolveOutputPath(szPath, pOut->szFinal)) {
        pOut->nErrno = errno;
        return kReplaceRefused;
    }
    // The system judges the path as for any writer. Nothing is truncated: a
    // failed run keeps what is there.
    PlatformFileInfo stOld = {};
    const int fd = PlatformOpenExisting(szPath, &stOld);
    if (fd >= 0) {
        if (stOld.bIdentified && IsNotedInput(pOut, stOld.nVolume, stOld.nIndex)) {
            PlatformClose(fd);
            return kReplaceIsInput;
        }
        if (!stOld.bRegular) return StreamOver(pOut, fd, ppFile); // a device or FIFO has nothing to keep
        pOut->fdOld = fd;
        pOut->nOldVolume = stOld.nVolume;
        pOut->nOldIndex = stOld.nIndex;
        pOut->bExisting = 1;
        // The file the links lead to must be the one opened.
        if (!PlatformPathIs(pOut->szFinal, pOut->nOldVolume, pOut->nOldIndex)) {
            pOut->nErrno = EAGAIN;
            Forget(pOut);
            return kReplaceRefused;
        }
    } else if (errno != ENOENT) {
        pOut->nErrno = errno;
        return kReplaceRefused;
    }

    if (!pOut->bExisting && bNewUnderName) {
        // Exclusively: never over a file or through a link that appeared
        // since the path was resolved.
        const int fdNew = PlatformCreateNew(pOut->szFinal, pOut->stPolicy.bPrivate);
        if (fdNew >= 0) return StreamOver(pOut, fdNew, ppFile);
        if (errno != EEXIST) {
            pOut->nErrno = errno;
            return kReplaceRefused;
        }
        // Something took the name meanwhile: written under a temporary one.
    }

    // A new file gets the mode the umask gives (unless the policy keeps it
    // private); a replacement is private until it carries the old file's
    // owner, group and mode.
    const bool bPrivate = pOut->stPolicy.bPrivate || pOut->bExisting;
    int fdTemp = CreateTemp(pOut, pOut->szFinal, PlatformDirLength(pOut->szFinal), bPrivate, pOut->szTemp);
    if (fdTemp < 0 && pOut->bExisting) {
        // No file can be made beside it: the result is made in the user's
        // temporary directory and copied into the existing file.
        char szDir[PATH_MAX];
        const size_t nDir = PlatformTempDirectory(szDir);
        if (nDir > 0) fdTemp = CreateTemp(pOut, szDir, nDir, true, pOut->szTemp);
        pOut->bInPlace = 1;
    }
    if (fdTemp < 0) {
        pOut->nErrno = errno;
        Forget(pOut);
        return kReplaceRefused;
    }
    Tell(pOut, pOut->szTemp);
    if (pOut->bExisting && !pOut->bInPlace) {
        // A replace would split a file with other names from them, and the
        // new file must carry the owner and group the old one had.
        if (stOld.nLinks > 1 || !PlatformCarryOwner(fdTemp, pOut->fdOld)) pOut->bInPlace = 1;
    }
    *ppFile = PlatformStreamOf(fdTemp);
    if (!*ppFile) {
        pOut->nErrno = errno;
        PlatformClose(fdTemp);
        RemoveTemp(pOut);
        return kReplaceFailed;
    }
    return kReplaceOpened;
}

ReplaceFinish ReplaceFileFinish(ReplaceFile* pOut, bool bComplete) {
    if (pOut->szTemp[0] == '\0') {
        Forget(pOut);
        return kReplaceDone;
    }
    // A failed run keeps the old file.
    if (!bComplete && (pOut->bExisting || !pOut->stPolicy.bKeepPartial)) {
        RemoveTemp(pOut);
        return kReplaceDiscarded;
    }
    // The path may have been swapped since it was opened: the result must
    // not land on an input, nor on a file other than the one opened.
    for (int i = 0; i < pOut->nInputs; ++i) {
        if (PlatformPathIs(pOut->szFinal, pOut->aInputVolume[i], pOut->aInputIndex[i])) {
            RemoveTemp(pOut);
            return kReplaceOntoInput;
        }
    }
    if (pOut->bExisting && !PlatformPathIs(pOut->szFinal, pOut->nOldVolume, pOut->nOldIndex)) {
        pOut->nErrno = EAGAIN;
        RemoveTemp(pOut);
        return kReplaceNotDone;
    }
    if (!pOut->bInPlace) {
        // The old file goes only once the new one is on the disk.
        if (pOut->bExisting && !PlatformSyncPath(pOut->szTemp)) {
            pOut->nErrno = errno;
            RemoveTemp(pOut);
            return kReplaceNotDone;
        }
        if (PlatformReplace(pOut->szTemp, pOut->szFinal, &pOut->fdOld)) {
            pOut->szTemp[0] = '\0';
            Tell(pOut, nullptr);
            if (pOut->bExisting) PlatformSyncDirectoryOf(pOut->szFinal);
            Forget(pOut);
            return kReplaceDone;
        }
        pOut->nErrno = errno;
        if (!pOut->bExisting || pOut->fdOld < 0 || !PlatformReplaceRefusedByDirectory(errno)) {
            RemoveTemp(pOut);
            return kReplaceNotDone;
        }
        // The directory does not let this caller replace the name (a sticky
        // directory): the file itself is still writable.
    }
    Tell(pOut, nullptr); // the copy is not to be cut short
    bool bTouched = false;
    const bool bCopied = PlatformCopyInto(pOut->fdOld, pOut->szTemp, &bTouched);
    pOut->nErrno = errno;
    if (bTouched) pOut->bInPlace = 2;
    PlatformRemove(pOut->szTemp);
    Forget(pOut);
    if (bCopied) return kReplaceDone;
    return bTouched ? kReplaceCopyFailed : kReplaceNotDone;
}
