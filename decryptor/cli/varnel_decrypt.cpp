// varnel-decrypt IN OUT --type 128|256|64 [options]
//
// Decrypts one file with libVarnel. The password is read from FILE or from
// standard input (its first line, without the line end; on a terminal with a
// prompt and without echo), never from the command line, where other users
// of the machine can read it.
#include "varnel.h"

#include "console.h"
#include "interrupts.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

namespace con = varnel_cli;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
// Besides the cases in the help text, this is the status when the password cannot be read or holds
// a NUL byte.
constexpr int kExitUsage = 2;

const char kUsage[] = "usage: varnel-decrypt IN OUT|- --type 128|256|64 [--password-file FILE] [--offset N] [-y|-n] [-v]";

const char kHelp[] =
    "usage: varnel-decrypt IN OUT|- --type 128|256|64 [--password-file FILE] [--offset N] [-y|-n] [-v]\n"
    "\n"
    "Decrypts the Varnel file IN into OUT after checking the password it carries.\n"
    "OUT \"-\" (or a name of this program's standard output, such as /dev/stdout)\n"
    "writes the plaintext to standard output.\n"
    "\n"
    "A Varnel file is a 32-byte password header followed by the ciphertext. The\n"
    "header holds the password's bytes, zero-padded to 32, each stored with a\n"
    "header offset added (modulo 256; 0x2A unless --offset says otherwise). The\n"
    "password given must equal the header's up to its first zero byte, else\n"
    "nothing is decrypted. The ciphertext is CBC with PKCS #7 padding, keyed from\n"
    "the password as `openssl enc -md md5 -nosalt` does (EVP_BytesToKey, MD5, one\n"
    "iteration, no salt), so `openssl enc -e -<cipher> -md md5 -nosalt` makes it.\n"
    "\n"
    "Types (--type):\n"
    "  128   AES-128-CBC\n"
    "  256   AES-256-CBC\n"
    "  64    RC2-64-CBC (OpenSSL's legacy provider)\n"
    "\n"
    "The password is the first line of standard input (on a terminal it is asked\n"
    "for without echo) or of --password-file FILE; it is never taken on the command\n"
    "line. A password with a NUL byte is refused. The header stores the password\n"
    "itself (merely offset), so anyone holding the file can read it: the check\n"
    "guards against mistakes, not against an attacker.\n"
    "\n"
    "OUT is opened for writing before anything is written: a file you may not\n"
    "write, or a symbolic link in a sticky world-writable directory (such as /tmp)\n"
    "owned by neither you nor the directory's owner, is refused. The plaintext is\n"
    "written to OUT.varnel-XXXXXX (mode 0600) beside OUT and takes OUT's place only\n"
    "when complete; where a rename cannot keep an existing OUT's owner, group,\n"
    "mode or hard links, or the directory is not writable (the file is then made\n"
    "in $TMPDIR), it is copied into OUT in place. A replaced OUT keeps its owner,\n"
    "group and mode; a new OUT has mode 0600. SIGINT, SIGTERM and SIGHUP remove\n"
    "the temporary file and leave OUT as it was.\n"
    "\n"
    "Options:\n"
    "  --type T              the cipher, as above (required)\n"
    "  --password-file FILE  read the password from FILE instead of standard input\n"
    "  --offset N            the header offset, 0..255 (decimal or 0x..); default 0x2A\n"
    "  -y, --overwrite       replace an existing OUT\n"
    "  -n, --no-overwrite    never replace an existing OUT (no question asked)\n"
    "                        Without either, an existing OUT is refused; on a\n"
    "                        terminal the program asks.\n"
    "  -v, --verbose         show the library's \"readlen::\" trace (one per MiB read)\n"
    "                        on standard error\n"
    "  -h, --help            this text\n"
    "\n"
    "Exit status:\n"
    "  0  OUT holds the whole plaintext\n"
    "  1  decryption failed: a file cannot be opened, OUT is IN, wrong password,\n"
    "     unknown type, or a cipher, padding, read or write failure; one line on\n"
    "     stderr says which. No new file is left, and a file at OUT stays as it was\n"
    "     (only a failure while copying into OUT in place leaves it part new).\n"
    "     With OUT \"-\", what was decrypted before the failure has been written\n"
    "  2  usage error, or OUT exists and is not to be replaced; nothing written\n"
    "  128+N  stopped by signal N (SIGINT, SIGTERM, SIGHUP): the temporary file is\n"
    "     removed, a file at OUT stays as it was\n";

// Hands the exit status back, so a caller can report and leave in one return statement.
int Fail(int nExit, const char* szReason)
{
    std::fprintf(stderr, "varnel-decrypt: %s\n", szReason);
    return nExit;
}

// Read straight from the descriptor, one byte at a time, into a fixed
// buffer: no stdio buffer or string reallocation keeps a copy of the
// password. A line longer than the buffer is cut (such a password cannot
// match a 32-byte header anyway).
constexpr std::size_t kLineMax = 1024;

struct Line {
    char a[kLineMax + 1] = {};
    std::size_t n = 0;
    bool bNul = false;
    ~Line() { OPENSSL_cleanse(a, sizeof a); }
};

// First line of the descriptor as raw bytes; "\n" or "\r\n" ends it.
bool ReadLine(int fd, Line* pLine)
{
    for (;;) {
        char c;
        const int k = con::ReadByte(fd, &c);
        if (k < 0) {
            return false;
        }
        if (k == 0 || c == '\n') {
            break;
        }
        if (c == '\0') {
            pLine->bNul = true;
        }
        if (pLine->n < kLineMax) {
            pLine->a[pLine->n++] = c;
        }
    }
    if (pLine->n > 0 && pLine->a[pLine->n - 1] == '\r') {
        pLine->a[--pLine->n] = '\0';
    }
    pLine->a[pLine->n] = '\0';
    return true;
}

// The password from the terminal on standard input: a prompt on stderr, no echo.
bool ReadPasswordFromTerminal(Line* pLine)
{
    con::EchoOff();
    // Asked once the echo is off, so nothing typed after the prompt shows.
    std::fputs("Password: ", stderr);
    std::fflush(stderr);
    const bool bRead = ReadLine(con::StdinDescriptor(), pLine);
    con::EchoRestore();
    return bRead;
}

// True to go on: OUT does not exist, or may be replaced.
bool MayReplace(const char* szOut, int nOverwrite, bool bTerminal)
{
    if (!con::PathExists(szOut)) {
        return true;
    }
    if (nOverwrite == 1) {
        return true;
    }
    if (nOverwrite == 0 || !bTerminal) {
        std::fprintf(stderr, "varnel-decrypt: %s already exists; %s\n", szOut,
                     nOverwrite == 0 ? "not overwritten (-n)" : "give -y to overwrite it");
        return false;
    }
    std::fprintf(stderr, "File '%s' already exists. Overwrite? [y/N] ", szOut);
    std::fflush(stderr);
    Line answer;
    ReadLine(con::StdinDescriptor(), &answer);
    const std::string sz(answer.a);
    if (sz == "y" || sz == "Y" || sz == "yes" || sz == "Yes") {
        return true;
    }
    std::fprintf(stderr, "varnel-decrypt: %s not overwritten\n", szOut);
    return false;
}

// Leaves *pOffset as it was on failure, so the caller's default is only replaced by a number in 0
// to 255.
bool ParseOffset(const char* sz, int* pOffset)
{
    char* pEnd = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    // Base 0 goes by the prefix: "42" and "0x2A" both give 42, and a leading zero means octal, so
    // "010" gives 8.
    const long n = std::strtol(sz, &pEnd, 0);
    // pEnd == sz catches text without a number, such as an empty argument; *pEnd catches a tail,
    // as in "42x".
    if (errno != 0 || pEnd == sz || *pEnd != '\0' || n < 0 || n > 255) {
        return false;
    }
    *pOffset = static_cast<int>(n);
    return true;
}

// Turns a non-zero result of the library call into the line for stderr; main does not come here
// with 0.
const char* Reason(int nResult)
{
    switch (nResult) {
    case -1: return "cannot open the input file or create the output file, or the output is the input";
    case -2: return "wrong password";
    case -3: return "unknown decryption type (use 128, 256 or 64)";
    case -4:
        return "decryption failed (cipher unavailable, ciphertext empty, truncated or made with "
               "another type or password, or a read or write error); no output kept";
    default: return "unexpected result";
    }
}

// Output "-", or a name of this process's standard output (/dev/stdout, a
// file the shell redirected it to): the plaintext goes there as it is.
bool IsStandardOutput(const char* szOut)
{
    return std::strcmp(szOut, "-") == 0 || con::PathIsStandardOutput(szOut);
}

int nErrno = 0; // why the call failed, where a file was the cause

// The trace goes to standard error, never into the plaintext's way.
int Decrypt(const char* szIn, const char* szOut, bool bStdout, const char* szPassword, const char* szType,
            int nOffset, bool bTrace)
{
    VarnelOptions sOptions{};
    sOptions.nTrace = bTrace ? VARNEL_TRACE_STDERR : VARNEL_TRACE_NONE;
    sOptions.bStandardOutput = bStdout ? 1 : 0;
    // An interrupt removes the temporary file before it ends the program,
    // and waits while the plaintext takes the output's place.
    sOptions.pfnTempFile = PlatformGuardTempFile;
    errno = 0;
    const int nResult = Varnel_Decrypt(szIn, szOut, szPassword, szType, nOffset, &sOptions);
    nErrno = errno;
    if (bTrace) {
        std::fputc('\n', stderr); // the trace has no line end of its own
    }
    return nResult;
}

} // namespace

int main(int argc, char** argv)
{
    const char* szIn = nullptr;
    const char* szOut = nullptr;
    const char* szType = nullptr;
    const char* szPasswordFile = nullptr;
    int nOffset = Varnel::kDefaultHeaderOffset;
    int nOverwrite = -1; // -y 1, -n 0, neither -1
    bool bTrace = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kHelp, stdout);
            return kExitOk;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const char* szArg = argv[i];
        const bool bType = std::strcmp(szArg, "--type") == 0;
        const bool bOffset = std::strcmp(szArg, "--offset") == 0;
        if (bType || bOffset || std::strcmp(szArg, "--password-file") == 0) {
            if (i + 1 >= argc) {
                return Fail(kExitUsage, kUsage);
            }
            const char* szValue = argv[++i];
            if (bType) {
                szType = szValue;
            } else if (bOffset) {
                if (!ParseOffset(szValue, &nOffset)) {
                    return Fail(kExitUsage, "--offset takes a number from 0 to 255 (decimal or 0x..)");
                }
            } else {
                szPasswordFile = szValue;
            }
        } else if (std::strcmp(szArg, "-y") == 0 || std::strcmp(szArg, "--overwrite") == 0) {
            nOverwrite = 1;
        } else if (std::strcmp(szArg, "-n") == 0 || std::strcmp(szArg, "--no-overwrite") == 0) {
            nOverwrite = 0;
        } else if (std::strcmp(szArg, "-v") == 0 || std::strcmp(szArg, "--verbose") == 0) {
            bTrace = true;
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

    PlatformCatchInterrupts(con::EchoRestore);
    const bool bTerminal = con::StdinIsTerminal();
    const bool bStdout = IsStandardOutput(szOut);
    if (!bStdout && !MayReplace(szOut, nOverwrite, bTerminal)) {
        return kExitUsage;
    }

    Line password;
    bool bRead;
    if (szPasswordFile != nullptr) {
        const int fd = con::OpenForReading(szPasswordFile);
        if (fd < 0) {
            return Fail(kExitUsage, "cannot open the password file");
        }
        bRead = ReadLine(fd, &password);
        con::CloseDescriptor(fd);
    } else if (bTerminal) {
        bRead = ReadPasswordFromTerminal(&password);
    } else {
        bRead = ReadLine(con::StdinDescriptor(), &password);
    }
    if (!bRead || password.bNul) {
        // A NUL would end the password early, and a shorter one might match.
        return Fail(kExitUsage, bRead ? "the password contains a NUL byte; refused" : "cannot read the password");
    }

    const int nResult = Decrypt(szIn, szOut, bStdout, password.a, szType, nOffset, bTrace);
    OPENSSL_cleanse(password.a, sizeof password.a);
    // A signal that came while the result took the output's place ends the
    // program now, as it would have then.
    PlatformEndTempGuard();
    if (nResult != 0) {
        if (nResult == -1 && nErrno != 0) {
            // As cp says it: which file, and the system's reason.
            const int fd = con::OpenForReading(szIn);
            if (fd >= 0) {
                con::CloseDescriptor(fd);
            }
            const std::string szWhy = std::string(fd < 0 ? "cannot open " : "cannot write ") +
                                      (fd < 0 ? szIn : szOut) + ": " + std::strerror(nErrno);
            return Fail(kExitFailed, szWhy.c_str());
        }
        if (nResult == -4 && nErrno != 0) {
            const std::string szWhy = std::string(Reason(nResult)) + ": " + std::strerror(nErrno);
            return Fail(kExitFailed, szWhy.c_str());
        }
        return Fail(kExitFailed, Reason(nResult));
    }
    return kExitOk;
}
