// The log line sink: printf for Create_MP4, the caller's pfnLine for
// Create_MP4_Run with one.
#include "log.h"

#include <stdarg.h>
#include <stdlib.h>

#include "create_mp4_run.h"

const CreateMp4Options* gpRunOptions = nullptr;

namespace {

// Without options or without a sink the line goes straight to vprintf; else it is formatted in
// full first, since pfnLine takes finished text.
void LogV(const CreateMp4Options* o, const char* szFormat, va_list ap) {
    if (!o || !o->pfnLine) {
        vprintf(szFormat, ap);
        return;
    }
    char aLine[1024];
    va_list ap2;
    // The first vsnprintf uses ap up, so the second pass for a long line needs a copy taken
    // beforehand.
    va_copy(ap2, ap);
    const int n = vsnprintf(aLine, sizeof aLine, szFormat, ap);
    // n leaves out the terminator: 1023 characters still fit, 1024 take the heap path.
    if (n >= 0 && static_cast<size_t>(n) < sizeof aLine) {
        o->pfnLine(o->pUser, aLine);
    } else if (n >= 0) { // a long path in the line
        if (char* pLine = static_cast<char*>(malloc(static_cast<size_t>(n) + 1))) {
            vsnprintf(pLine, static_cast<size_t>(n) + 1, szFormat, ap2);
            o->pfnLine(o->pUser, pLine);
            free(pLine);
        }
    }
    va_end(ap2);
}

} // namespace

void OrvexLogPrintf(const char* szFormat, ...) {
    va_list ap;
    va_start(ap, szFormat);
    LogV(gpRunOptions, szFormat, ap);
    va_end(ap);
}

void OrvexLogPrintfTo(const CreateMp4Options* pOptions, const char* szFormat, ...) {
    va_list ap;
    va_start(ap, szFormat);
    LogV(pOptions, szFormat, ap);
    va_end(ap);
}
