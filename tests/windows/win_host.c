/* A Windows host of the two DLLs as such hosts load them: LoadLibraryA and
 * GetProcAddress, narrow ANSI strings.
 *
 *   win_host.exe mp4 Orvex_App.dll ARG1..ARG15 [ARG1..ARG15 ...]
 *   win_host.exe varnel VarnelNative.dll IN OUT PASSWORD TYPE
 *
 * prints "RESULT <value>" after each call ("@null" passes a null string). */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int (*CreateMp4Fn)(int, const char*, const char*, int, int, int, int, int, const char*, const char*, int,
                           int, int, const char*, int);
typedef int (*DecryptFn)(const char*, const char*, const char*, const char*);

static const char* Str(const char* s) { return strcmp(s, "@null") == 0 ? NULL : s; }
static int Int(const char* s) { return (int)strtol(s, NULL, 10); }

static FARPROC Load(const char* szDll, const char* szName) {
    HMODULE h = LoadLibraryA(szDll);
    if (!h) {
        fprintf(stderr, "LoadLibraryA(%s) failed: %lu\n", szDll, (unsigned long)GetLastError());
        exit(2);
    }
    FARPROC p = GetProcAddress(h, szName);
    if (!p) {
        fprintf(stderr, "GetProcAddress(%s) failed: %lu\n", szName, (unsigned long)GetLastError());
        exit(2);
    }
    return p;
}

int main(int argc, char** argv) {
    if (argc >= 18 && strcmp(argv[1], "mp4") == 0 && (argc - 3) % 15 == 0) {
        CreateMp4Fn create = (CreateMp4Fn)(void*)Load(argv[2], "Create_MP4");
        for (int i = 3; i + 15 <= argc; i += 15) {
            char** a = argv + i;
            int r = create(Int(a[0]), Str(a[1]), Str(a[2]), Int(a[3]), Int(a[4]), Int(a[5]), Int(a[6]), Int(a[7]),
                           Str(a[8]), Str(a[9]), Int(a[10]), Int(a[11]), Int(a[12]), Str(a[13]), Int(a[14]));
            printf("RESULT %d\n", r);
            fflush(stdout);
        }
        return 0;
    }
    if (argc == 7 && strcmp(argv[1], "varnel") == 0) {
        DecryptFn decrypt = (DecryptFn)(void*)Load(argv[2], "Varnel_AES_256_CBC_decrypt");
        printf("RESULT %d\n", decrypt(Str(argv[3]), Str(argv[4]), Str(argv[5]), Str(argv[6])));
        return 0;
    }
    fprintf(stderr, "usage: win_host mp4 DLL ARG1..ARG15 [...] | varnel DLL IN OUT PASSWORD TYPE\n");
    return 2;
}
