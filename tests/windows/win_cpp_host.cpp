// A C++ host of VarnelNative.dll built with the same compiler, linked
// through its import library: Varnel::Decryption as a class.
//   win_cpp_host.exe IN OUT PASSWORD TYPE   prints "RESULT <value>"
#include <varnel.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: win_cpp_host IN OUT PASSWORD TYPE\n");
        return 2;
    }
    Varnel::Decryption stDecryption;
    std::printf("RESULT %d\n", stDecryption.AES_256_CBC_decrypt(argv[1], argv[2], argv[3], argv[4]));
    return 0;
}
