// The Windows C runtime calls the front end and the session are written
// against, mapped onto their POSIX 64-bit equivalents. On Windows the runtime
// supplies them itself.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#ifndef _WIN32
#include <sys/types.h>

static_assert(sizeof(off_t) == 8, "64-bit file offsets are required");

typedef int64_t orvex_time64_t;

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
