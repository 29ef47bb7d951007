// Loads libOrvex_App.so the way a host does and calls its one export once per
// group of fifteen arguments, printing "RESULT <value>" after each call.
// Usage: create_mp4_driver LIBRARY ARG1..ARG15 [ARG1..ARG15 ...]; "@null" passes a
// null string.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int (*CreateMp4Fn)(int, const char*, const char*, int, int, int, int, int, const char*,
                           const char*, int, int, int, const char*, int);

static const char* Str(const char* s) { return strcmp(s, "@null") == 0 ? nullptr : s; }
static int Int(const char* s) { return static_cast<int>(strtol(s, nullptr, 10)); }

int main(int argc, char** argv) {
    if (argc < 17 || (argc - 2) % 15 != 0) {
        fprintf(stderr, "usage: %s LIBRARY ARG1..ARG15 [...]\n", argv[0]);
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    CreateMp4Fn create = reinterpret_cast<CreateMp4Fn>(dlsym(lib, "Create_MP4"));
    if (!create) {
        fprintf(stderr, "dlsym: %s\n", dlerror());
        return 2;
    }
    for (int i = 2; i + 15 <= argc; i += 15) {
        char** a = argv + i;
        int r = create(Int(a[0]), Str(a[1]), Str(a[2]), Int(a[3]), Int(a[4]), Int(a[5]), Int(a[6]),
                       Int(a[7]), Str(a[8]), Str(a[9]), Int(a[10]), Int(a[11]), Int(a[12]), Str(a[13]),
                       Int(a[14]));
        printf("RESULT %d\n", r);
        fflush(stdout);
    }
    dlclose(lib);
    return 0;
}
