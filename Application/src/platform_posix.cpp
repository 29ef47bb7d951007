// Platform layer, POSIX side.
#include "platform.h"

#include <stdlib.h>
#include <sys/stat.h>

namespace {

void FromStat(const struct stat& st, PlatformFileInfo* pInfo) {
    pInfo->bRegular = S_ISREG(st.st_mode);
    pInfo->bDirectory = S_ISDIR(st.st_mode);
    pInfo->nSize = pInfo->bRegular ? static_cast<uint64_t>(st.st_size) : 0;
    pInfo->nVolume = static_cast<uint64_t>(st.st_dev);
    pInfo->nIndex = static_cast<uint64_t>(st.st_ino);
}

} // namespace

bool PlatformStat(const char* szPath, PlatformFileInfo* pInfo) {
    struct stat st;
    if (!szPath || stat(szPath, &st) != 0) return false;
    FromStat(st, pInfo);
    return true;
}

bool PlatformStatFile(FILE* pFile, PlatformFileInfo* pInfo) {
    struct stat st;
    if (!pFile || fstat(fileno(pFile), &st) != 0) return false;
    FromStat(st, pInfo);
    return true;
}

void* PlatformAlignedAlloc(size_t nAlign, size_t nSize) { return aligned_alloc(nAlign, nSize); }

void PlatformAlignedFree(void* p) { free(p); }
