// Platform layer of both libraries and their programs: what the Windows C
// runtime and POSIX do differently, behind one set of calls.
// platform_posix.cpp and platform_win32.cpp implement it; nothing else tests
// the platform. Paths are narrow strings as the host passes them (the ANSI
// code page on Windows, the A functions). Failures set errno (Windows'
// errors mapped onto it). Compiled into each library on its own (a static
// piece with hidden symbols), so the two share no state.
#pragma once

#include <errno.h>
#include <limits.h>
#include <string.h>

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
    // nVolume and nIndex name the file (POSIX: always; Windows: a regular
    // file, the only kind with an identity there).
    bool bIdentified;
    uint64_t nSize;  // bytes, for a regular file
    uint64_t nVolume;
    uint64_t nIndex;
    uint32_t nLinks; // names the file has
};

// Links followed. False when the path names nothing or cannot be examined.
bool PlatformStat(const char* szPath, PlatformFileInfo* pInfo);
// The same of an open file.
bool PlatformStatFile(FILE* pFile, PlatformFileInfo* pInfo);
// True when both describe one file.
inline bool PlatformSameFile(const PlatformFileInfo& a, const PlatformFileInfo& b) {
    return a.nVolume == b.nVolume && a.nIndex == b.nIndex;
}
// True when the path (links followed) names the file of that identity.
bool PlatformPathIs(const char* szPath, uint64_t nVolume, uint64_t nIndex);

// Heap blocks aligned to nAlign (a power of two); nSize a multiple of it.
// Freed with PlatformAlignedFree alone (Windows keeps them apart from free).
void* PlatformAlignedAlloc(size_t nAlign, size_t nSize);
void PlatformAlignedFree(void* p);

// ---- Files by descriptor -----------------------------------------------------
// A descriptor of the C runtime (on Windows over a HANDLE of its own), -1 for
// none.

// Copies a path into szDst (PATH_MAX bytes); ENAMETOOLONG when it does not fit.
inline bool PlatformCopyPath(char* szDst, const char* szSrc) {
    const size_t n = strlen(szSrc);
    if (n >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(szDst, szSrc, n + 1);
    return true;
}
// Length of the directory part of a path, its final separator included
// (POSIX: "/"; Windows: "\\", "/" or a drive's colon).
size_t PlatformDirLength(const char* szPath);
// The file the output path ends up as, into szOut (PATH_MAX bytes): POSIX
// follows every symbolic link (the last one also when it names no file yet),
// and refuses one in a sticky world-writable directory that belongs to
// neither the caller nor the directory's owner, as the kernel does where
// that rule is switched on; Windows follows a reparse point to its target.
bool PlatformResolveOutputPath(const char* szPath, char* szOut);
// Opens an existing file for writing, as any writer would: the system
// judges the path (permissions, read-only files and mounts, links in shared
// directories); nothing is truncated, a FIFO waits for its reader. ENOENT
// when nothing is there. *pInfo describes what was opened.
int PlatformOpenExisting(const char* szPath, PlatformFileInfo* pInfo);
// Creates a file that must not exist yet (never over a file or through a
// link), for reading and writing, shared for reading only on Windows.
// bPrivate: the owner alone may read it; otherwise the mode the umask gives.
// EEXIST when the name is taken.
int PlatformCreateNew(const char* szPath, bool bPrivate);
// A buffered stream for writing over the descriptor, which it then owns.
FILE* PlatformStreamOf(int fd);
void PlatformClose(int fd);
// Removes a name; safe in an interrupt handler.
void PlatformRemove(const char* szPath);
// Bits that make temporary names differ between processes and calls.
uint64_t PlatformNameSeed();
// The user's directory for temporary files, with its final separator, into
// szDir (PATH_MAX bytes); its length, 0 when there is none.
size_t PlatformTempDirectory(char* szDir);
// Gives the new file the owner, group and mode the old one has (POSIX);
// false when the caller cannot give them. Windows has none to carry: a new
// file takes the access rights its folder hands down.
bool PlatformCarryOwner(int fdNew, int fdOld);
// The file's data reach the disk.
bool PlatformSyncPath(const char* szPath);
// Puts szFrom in the place of szTo, replacing a file there, and makes the
// change durable. Windows moves no file that is open without delete
// sharing: *pfdOld (the replaced file's descriptor) is closed first there.
bool PlatformReplace(const char* szFrom, const char* szTo, int* pfdOld);
// The directory that holds szPath keeps its entries through a crash (POSIX;
// Windows replaces write-through).
void PlatformSyncDirectoryOf(const char* szPath);
// A replace refused with this errno by the directory alone (a sticky
// directory), while the file itself stays writable (POSIX only).
bool PlatformReplaceRefusedByDirectory(int nErrno);
// Copies the file at szFrom over the open file fdTo from its first byte and
// cuts it to the new length; room is reserved first where the file system
// allows, so a full one refuses before an old byte is touched. *pbTouched:
// the old bytes were changed. The copy buffer is wiped (it may hold
// plaintext).
bool PlatformCopyInto(int fdTo, const char* szFrom, bool* pbTouched);
// Standard output writes every byte as given (Windows: no CR before a 0x0A).
void PlatformBinaryStdout();
