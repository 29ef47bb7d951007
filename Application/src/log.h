// Log lines of the front end and the session: every line goes to standard
// output as  LEVEL : [SOURCE --> LINE] : "TEXT"  with the printing line.
#pragma once

#include <stdio.h>

#define ORVEX_LOG(level, source, fmt, ...) \
    printf(level " : [%s --> %d] : \"" fmt "\"\n", source, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// Front end (OrvexApp) and session layer (Orvex).
#define APP_ERROR(fmt, ...) ORVEX_LOG("ERROR", "OrvexApp", fmt __VA_OPT__(, ) __VA_ARGS__)
#define APP_INFO(fmt, ...) ORVEX_LOG("INFO", "OrvexApp", fmt __VA_OPT__(, ) __VA_ARGS__)
#define SES_ERROR(fmt, ...) ORVEX_LOG("ERROR", "Orvex", fmt __VA_OPT__(, ) __VA_ARGS__)
#define SES_INFO(fmt, ...) ORVEX_LOG("INFO", "Orvex", fmt __VA_OPT__(, ) __VA_ARGS__)
