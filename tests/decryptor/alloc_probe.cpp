// alloc_probe IN OUT PASSWORD TYPE: runs one decryption in an address space
// with room for the files and the cipher set-up but not for the pass buffers.
// Exits with 10 + the result code (so -4 is 6). A fresh process has no freed
// heap the buffers could be carved from, which a forked test runner would have.
#include "varnel.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 5) {
        return 99;
    }
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) {
        return 98;
    }
    std::fclose(statm);
    const rlim_t bytes = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlimit limit{bytes + 768 * 1024, bytes + 768 * 1024};
    if (setrlimit(RLIMIT_AS, &limit) != 0) {
        return 97;
    }
    return 10 + Varnel_AES_256_CBC_decrypt(argv[1], argv[2], argv[3], argv[4]);
}
