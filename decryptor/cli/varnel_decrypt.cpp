// varnel-decrypt IN OUT --type 128|256|64 [options]
//
// Decrypts one file with libVarnel. The password is read from FILE or from
// standard input (its first line, without the line end; on a terminal with a
// prompt and without echo), never from the command line, where other users
// of the machine can read it.
#include "varnel.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
// Besides the cases in the help text, this is the status when the password cannot be read or holds
// a NUL byte.
constexpr int kExitUsage = 2;

// Goes to stderr through Fail for a wrong argument list, while kHelp goes to stdout. Its synopsis
// is repeated as the first line of kHelp, so change both together.
const char kUsage[] = "usage: varnel-decrypt IN OUT --type 128|256|64 [--password-file FILE] [--offset N] [-y|-n] [-v]";

const char kHelp[] =
    "usage: varnel-decrypt IN OUT --type 128|256|64 [--password-file FILE] [--offset N] [-y|-n] [-v]\n"
    "\n"
    "Decrypts the Varnel file IN into OUT after checking the password it carries.\n"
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
    "line. A password with a NUL byte is refused.\n"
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
    "  -h, --help            this text\n"
    "\n"
    "Exit status:\n"
    "  0  OUT holds the whole plaintext\n"
    "  1  decryption failed: a file cannot be opened, OUT is IN, wrong password,\n"
    "     unknown type, or a cipher, padding, read or write failure; one line on\n"
    "     stderr says which. No output is written, and a file at OUT stays as it was\n"
    "  2  usage error, or OUT exists and is not to be replaced; nothing written\n";

// Hands the exit status back, so a caller can report and leave in one return statement.
int Fail(int nExit, const char* szReason)
{
    std::fprintf(stderr, "varnel-decrypt: %s\n", szReason);
    return nExit;
}

// First line of `pFile` as raw bytes; "\n" or "\r\n" ends it.
bool ReadLine(std::FILE* pFile, std::string* pLine)
{
    // An int, so that a 0xFF byte in the password is not taken for EOF.
    int c;
    while ((c = std::fgetc(pFile)) != EOF && c != '\n') {
        pLine->push_back(static_cast<char>(c));
    }
    // One carriage return is dropped, also when the input ends without a newline: "abc\r\n" and
    // "abc\r" both give "abc", while "abc\r\r\n" keeps one.
    if (!pLine->empty() && pLine->back() == '\r') {
        pLine->pop_back();
    }
    // End of file is no failure: empty input gives an empty line and true.
    return !std::ferror(pFile);
}

// The terminal's settings while echo is off, so that a signal puts them back.
struct termios gsSavedTerm;
// Shared between the normal flow and the signal handler, hence the volatile sig_atomic_t. Non-zero
// means gsSavedTerm holds settings that must be put back.
volatile sig_atomic_t gbEchoOff = 0;

// Puts the echo back, then raises the same signal with its default action, so the process still
// ends by that signal and the calling shell sees it as such.
void RestoreEcho(int nSignal)
{
    // The handlers stay installed after the password has been read; the flag is 0 by then and the
    // terminal is left alone.
    if (gbEchoOff) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &gsSavedTerm);
    }
    signal(nSignal, SIG_DFL);
    raise(nSignal);
}

// The password from the terminal on standard input: a prompt on stderr, no echo.
bool ReadPasswordFromTerminal(std::string* pLine)
{
    struct termios sTerm;
    const bool bTerm = tcgetattr(STDIN_FILENO, &sTerm) == 0;
    if (bTerm) {
        // Saved before the handlers are installed, as RestoreEcho reads it.
        gsSavedTerm = sTerm;
        signal(SIGINT, RestoreEcho);
        signal(SIGTERM, RestoreEcho);
        signal(SIGHUP, RestoreEcho);
        sTerm.c_lflag &= static_cast<tcflag_t>(~ECHO);
        // With ECHO off the Enter key would not show either; ECHONL still echoes the newline, so
        // later messages start on their own line.
        sTerm.c_lflag |= ECHONL;
        // TCSAFLUSH also drops input typed but not yet read. The flag stays 0 when the call fails,
        // and then nothing is restored later.
        gbEchoOff = tcsetattr(STDIN_FILENO, TCSAFLUSH, &sTerm) == 0;
    }
    // Asked once the echo is off, so nothing typed after the prompt shows.
    std::fputs("Password: ", stderr);
    std::fflush(stderr);
    const bool bRead = ReadLine(stdin, pLine);
    if (gbEchoOff) {
        // Restored first and cleared second: a signal between the two just sets the same settings
        // again, whereas the other order could leave the echo off.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &gsSavedTerm);
        gbEchoOff = 0;
    }
    return bRead;
}

// True to go on: OUT does not exist, or may be replaced.
bool MayReplace(const char* szOut, int nOverwrite, bool bTerminal)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link at OUT counts as existing even when its
    // target is missing.
    if (lstat(szOut, &st) != 0) {
        return true;
    }
    if (nOverwrite == 1) {
        return true;
    }
    // Here nOverwrite is 0 or -1. With -1 there must be a terminal to ask on; without one the
    // answer is no.
    if (nOverwrite == 0 || !bTerminal) {
        std::fprintf(stderr, "varnel-decrypt: %s already exists; %s\n", szOut,
                     nOverwrite == 0 ? "not overwritten (-n)" : "give -y to overwrite it");
        return false;
    }
    std::fprintf(stderr, "File '%s' already exists. Overwrite? [y/N] ", szOut);
    std::fflush(stderr);
    std::string answer;
    // The result is not needed: at end of file the answer stays empty, which counts as no.
    ReadLine(stdin, &answer);
    if (answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes") {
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

// The library prints its "readlen::" trace with printf; unless it is wanted,
// standard output points at /dev/null for the call and back afterwards.
int Decrypt(const char* szIn, const char* szOut, const std::string& password, const char* szType, int nOffset,
            bool bTrace)
{
    // Stays -1 when standard output was not redirected; the end of the function goes by it.
    int nSaved = -1;
    if (!bTrace) {
        // Text already buffered has to leave before the descriptor changes, or it would end up in
        // /dev/null.
        std::fflush(stdout);
        const int nNull = open("/dev/null", O_WRONLY);
        nSaved = dup(STDOUT_FILENO);
        // Redirects only with both descriptors in hand: without the saved copy there would be no
        // way back.
        if (nNull >= 0 && nSaved >= 0) {
            dup2(nNull, STDOUT_FILENO);
        }
        if (nNull >= 0) {
            // Descriptor 1 now refers to /dev/null by itself, so this one is no longer needed.
            close(nNull);
        }
    }
    const int nResult =
        Varnel_AES_256_CBC_decrypt_with_offset(szIn, szOut, password.c_str(), szType, nOffset);
    // Must run before the descriptor is put back: trace text still in the stdio buffer would
    // otherwise come out on the real standard output.
    std::fflush(stdout);
    if (nSaved >= 0) {
        dup2(nSaved, STDOUT_FILENO);
        close(nSaved);
    } else if (bTrace) {
        std::fputc('\n', stdout); // the trace has no line end of its own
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
    // A pass of its own, so that help wins over an error in any other argument, and even where -h
    // stands as the value of an option.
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
            // The next argument is taken as the value whatever it looks like: "--type -n" sets the
            // type to "-n". A repeated option keeps the last value.
            const char* szValue = argv[++i];
            if (bType) {
                // Not checked here; the library answers an unknown type with -3, which Reason puts
                // into words.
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
            // The exact --password-file was handled above, so the ten-character prefix catches
            // "--password", "--password=x" and also "--password-file=x", which needs its value as
            // a separate argument.
            return Fail(kExitUsage, "the password is not taken on the command line; pipe it to "
                                    "standard input or use --password-file FILE");
        } else if (szArg[0] == '-' && szArg[1] != '\0') {
            return Fail(kExitUsage, kUsage);
        } else if (szIn == nullptr) {
            // A lone "-" gets this far too and is taken as an ordinary file name.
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

    const bool bTerminal = isatty(STDIN_FILENO) != 0;
    // Asked before the password is read, since both come from standard input: the first line typed
    // answers the question, the next is the password. When input is piped no question is asked, so
    // its first line remains the password.
    if (!MayReplace(szOut, nOverwrite, bTerminal)) {
        return kExitUsage;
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
    } else if (bTerminal) {
        bRead = ReadPasswordFromTerminal(&password);
    } else {
        bRead = ReadLine(stdin, &password);
    }
    // Decrypt passes the password on through c_str(), so a NUL has to be caught here, while the
    // full length is still known.
    if (!bRead || password.find('\0') != std::string::npos) {
        OPENSSL_cleanse(password.data(), password.size());
        // A NUL would end the password early, and a shorter one might match.
        return Fail(kExitUsage, bRead ? "the password contains a NUL byte; refused" : "cannot read the password");
    }

    const int nResult = Decrypt(szIn, szOut, password, szType, nOffset, bTrace);
    // Wiped before the result is looked at, so success and failure both pass through it.
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not
    // read again.
    OPENSSL_cleanse(password.data(), password.size());
    if (nResult != 0) {
        return Fail(kExitFailed, Reason(nResult));
    }
    return kExitOk;
}
