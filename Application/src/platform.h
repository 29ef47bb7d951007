// Platform layer of Orvex_App: what the Windows C runtime and POSIX do
// differently, behind one set of calls. platform_posix.cpp and
// platform_win32.cpp implement it; nothing else in the front end or the
// session tests the platform. Paths are narrow strings as the host passes
// them (the ANSI code page on Windows, the A functions).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#ifndef _WIN32
#include <sys/types.h>

static_assert(sizeof(off_t) == 8, "64-bit file offsets are required");

typedef int64_t orvex_time64_t;

// The Windows runtime's 64-bit calls, mapped onto their POSIX equivalents.
// Seek with a 64-bit offset; 0 on success, -1 on failure.
inline int _fseeki64(FILE* pFile, int64_t nOffset, int nOrigin) {
    return fseeko(pFile, static_cast<off_t>(nOffset), nOrigin);
}

// Current 64-bit position, -1 on failure.
inline int64_t _ftelli64(FILE* pFile) { return static_cast<int64_t>(ftello(pFile)); }

// Seconds since 1970-01-01 UTC, also stored through pTime when it is not null.
inline orvex_time64_t _time64(orvex_time64_t* pTime) {
    orvex_time64_t nNow = static_cast<orvex_time64_t>(time(nullptr));
    if (pTime) *pTime = nNow;
    return nNow;
}
#else
typedef __time64_t orvex_time64_t;
#endif

// What the front end asks of a file: its kind, its length, and an identity
// that two names of one file share (device and inode on POSIX; volume serial
// number and file index on Windows, where msvcrt's st_ino is always 0).
struct PlatformFileInfo {
    bool bRegular;   // a file with bytes and an end (no device, FIFO, socket, directory)
    bool bDirectory;
    uint64_t nSize;  // bytes, for a regular file
    uint64_t nVolume;
    uint64_t nIndex;
};

// Links followed. False when the path names nothing or cannot be examined.
bool PlatformStat(const char* szPath, PlatformFileInfo* pInfo);
// The same of an open file.
bool PlatformStatFile(FILE* pFile, PlatformFileInfo* pInfo);
// True when both describe one file.
inline bool PlatformSameFile(const PlatformFileInfo& a, const PlatformFileInfo& b) {
    return a.nVolume == b.nVolume && a.nIndex == b.nIndex;
}

// Heap blocks aligned to nAlign (a power of two); nSize a multiple of it.
// Freed with PlatformAlignedFree alone (Windows keeps them apart from free).
void* PlatformAlignedAlloc(size_t nAlign, size_t nSize);
void PlatformAlignedFree(void* p);
