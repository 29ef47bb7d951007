// varnel-decrypt IN OUT --type 128|256|64 [--password-file FILE]
//
// Decrypts one file with libVarnel. The password is read from FILE or from
// standard input (its first line, without the line end), never from the
// command line, where other users of the machine can read it.
#include "varnel.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kUsage[] = "usage: varnel-decrypt IN OUT --type 128|256|64 [--password-file FILE]";

int Fail(int nExit, const char* szReason)
{
    std::fprintf(stderr, "varnel-decrypt: %s\n", szReason);
    return nExit;
}

// First line of `pFile` as raw bytes; "\n" or "\r\n" ends it.
bool ReadLine(std::FILE* pFile, std::string* pLine)
{
    int c;
    while ((c = std::fgetc(pFile)) != EOF && c != '\n') {
        pLine->push_back(static_cast<char>(c));
    }
    if (!pLine->empty() && pLine->back() == '\r') {
        pLine->pop_back();
    }
    return !std::ferror(pFile);
}

const char* Reason(int nResult)
{
    switch (nResult) {
    case -1: return "cannot open the input file or create the output file";
    case -2: return "wrong password";
    case -3: return "unknown decryption type (use 128, 256 or 64)";
    case -4:
        return "decryption failed (cipher unavailable, ciphertext empty, truncated or made with "
               "another type or password, or a read or write error); no output kept";
    default: return "unexpected result";
    }
}

} // namespace

int main(int argc, char** argv)
{
    const char* szIn = nullptr;
    const char* szOut = nullptr;
    const char* szType = nullptr;
    const char* szPasswordFile = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* szArg = argv[i];
        if (std::strcmp(szArg, "--help") == 0 || std::strcmp(szArg, "-h") == 0) {
            std::puts(kUsage);
            return kExitOk;
        }
        const bool bType = std::strcmp(szArg, "--type") == 0;
        if (bType || std::strcmp(szArg, "--password-file") == 0) {
            if (i + 1 >= argc) {
                return Fail(kExitUsage, kUsage);
            }
            if (bType) {
                szType = argv[++i];
            } else {
                szPasswordFile = argv[++i];
            }
        } else if (std::strncmp(szArg, "--password", 10) == 0 || std::strcmp(szArg, "-p") == 0) {
            return Fail(kExitUsage, "the password is not taken on the command line; pipe it to "
                                    "standard input or use --password-file FILE");
        } else if (szArg[0] == '-' && szArg[1] != '\0') {
            return Fail(kExitUsage, kUsage);
        } else if (szIn == nullptr) {
            szIn = szArg;
        } else if (szOut == nullptr) {
            szOut = szArg;
        } else {
            return Fail(kExitUsage, kUsage);
        }
    }
    if (szIn == nullptr || szOut == nullptr || szType == nullptr) {
        return Fail(kExitUsage, kUsage);
    }

    std::string password;
    bool bRead;
    if (szPasswordFile != nullptr) {
        std::FILE* pFile = std::fopen(szPasswordFile, "rb");
        if (pFile == nullptr) {
            return Fail(kExitUsage, "cannot open the password file");
        }
        bRead = ReadLine(pFile, &password);
        std::fclose(pFile);
    } else {
        bRead = ReadLine(stdin, &password);
    }
    if (!bRead) {
        OPENSSL_cleanse(password.data(), password.size());
        return Fail(kExitUsage, "cannot read the password");
    }

    const int nResult = Varnel_AES_256_CBC_decrypt(szIn, szOut, password.c_str(), szType);
    OPENSSL_cleanse(password.data(), password.size());
    std::fflush(stdout);
    if (nResult != 0) {
        return Fail(kExitFailed, Reason(nResult));
    }
    return kExitOk;
}
