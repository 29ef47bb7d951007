// Log lines of the front end and the session: every line goes to standard
// output as  LEVEL : [SOURCE --> LINE] : "TEXT"  with the printing line, or
// to the line sink of the running call (create_mp4_run.h).
#pragma once

#include <stdio.h>

struct CreateMp4Options;
// The options of the running Create_MP4_Run call (process-wide, as calls do
// not overlap); null for Create_MP4 and outside a call.
extern const CreateMp4Options* gpRunOptions;

// printf, or the formatted text handed to the sink of the running call.
void OrvexLogPrintf(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
// The same with the sink of the given options (a call that is refused).
void OrvexLogPrintfTo(const CreateMp4Options* pOptions, const char* szFormat, ...)
    __attribute__((format(printf, 2, 3)));

#define ORVEX_LOG_LINE(level, source, fmt) level " : [%s --> %d] : \"" fmt "\"\n"
#define ORVEX_LOG(level, source, fmt, ...) \
    OrvexLogPrintf(ORVEX_LOG_LINE(level, source, fmt), source, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// Front end (OrvexApp) and session layer (Orvex).
#define APP_ERROR(fmt, ...) ORVEX_LOG("ERROR", "OrvexApp", fmt __VA_OPT__(, ) __VA_ARGS__)
#define APP_INFO(fmt, ...) ORVEX_LOG("INFO", "OrvexApp", fmt __VA_OPT__(, ) __VA_ARGS__)
#define SES_ERROR(fmt, ...) ORVEX_LOG("ERROR", "Orvex", fmt __VA_OPT__(, ) __VA_ARGS__)
#define SES_INFO(fmt, ...) ORVEX_LOG("INFO", "Orvex", fmt __VA_OPT__(, ) __VA_ARGS__)
