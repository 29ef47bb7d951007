// Platform layer, Windows side: the A functions of the Win32 API over the
// host's narrow (ANSI code page) paths.
#include "platform.h"

#include <windows.h>

#include <io.h>
#include <malloc.h>

namespace {

bool FromHandle(HANDLE h, PlatformFileInfo* pInfo) {
    *pInfo = PlatformFileInfo{};
    const DWORD nType = GetFileType(h);
    if (nType != FILE_TYPE_DISK) {
        // A console, the NUL device or a pipe: no length, no file identity.
        return nType != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
    }
    BY_HANDLE_FILE_INFORMATION st;
    if (!GetFileInformationByHandle(h, &st)) return false;
    pInfo->bDirectory = (st.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    pInfo->bRegular = !pInfo->bDirectory;
    pInfo->nSize = pInfo->bRegular ? (static_cast<uint64_t>(st.nFileSizeHigh) << 32) | st.nFileSizeLow : 0;
    pInfo->nVolume = st.dwVolumeSerialNumber;
    pInfo->nIndex = (static_cast<uint64_t>(st.nFileIndexHigh) << 32) | st.nFileIndexLow;
    return true;
}

} // namespace

bool PlatformStat(const char* szPath, PlatformFileInfo* pInfo) {
    if (!szPath || szPath[0] == '\0') return false;
    // No access asked, every sharing mode granted: looking never disturbs a
    // writer, and a file another program holds open still answers.
    // FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened too; reparse
    // points (symbolic links, junctions) are followed.
    HANDLE h = CreateFileA(szPath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool bOk = FromHandle(h, pInfo);
    CloseHandle(h);
    return bOk;
}

bool PlatformStatFile(FILE* pFile, PlatformFileInfo* pInfo) {
    if (!pFile) return false;
    const intptr_t nHandle = _get_osfhandle(_fileno(pFile));
    return nHandle != -1 && FromHandle(reinterpret_cast<HANDLE>(nHandle), pInfo);
}

void* PlatformAlignedAlloc(size_t nAlign, size_t nSize) { return _aligned_malloc(nSize, nAlign); }

void PlatformAlignedFree(void* p) { _aligned_free(p); }
