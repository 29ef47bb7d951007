// replace_runner class|c IN OUT TYPE PASSWORD: one decryption through the class
// or the C export; prints the result and, after a failure, why (errno).
#include "varnel.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 6) {
        return 2;
    }
    errno = 0;
    int nResult;
    if (std::strcmp(argv[1], "class") == 0) {
        Varnel::Decryption d;
        nResult = d.AES_256_CBC_decrypt(argv[2], argv[3], argv[4 + 1], argv[4]);
    } else {
        nResult = Varnel_AES_256_CBC_decrypt(argv[2], argv[3], argv[5], argv[4]);
    }
    const int nErr = errno;
    std::printf("\nresult %d%s%s\n", nResult, nErr != 0 ? ": " : "", nErr != 0 ? std::strerror(nErr) : "");
    return nResult == 0 ? 0 : 1;
}
