// Varnel: password-checked AES/RC2-CBC file decryptor.
//
// An encrypted file is a 32-byte password header followed by ciphertext.
// The header holds the password's bytes, zero-padded to 32, each stored as
// (byte + header offset) mod 256. The ciphertext is CBC with PKCS #7 padding,
// keyed as `openssl enc -md md5 -nosalt` keys it (EVP_BytesToKey, MD5, one
// iteration, no salt) from the same password.
//
// The output path is opened for writing before anything is written, so the
// kernel judges it as for any writer: a file the caller may not write, a
// read-only mount, or a symbolic link in a sticky world-writable directory
// owned by neither the caller nor the directory's owner is refused (that link
// rule is applied also where the system has it switched off). A dangling link
// creates the file it names. The plaintext goes into a temporary file (mode
// 0600) beside the output, and only a complete result takes the output's
// place: by rename, after an fsync, when the new file can carry the old one's
// owner, group and mode and the old one has no other name; otherwise (another
// user's file in a sticky directory, a directory the caller may not write,
// where the temporary file is made in $TMPDIR, a file with hard links, an owner
// or group the caller cannot give) by copying it into the existing file in
// place. A replaced file keeps its owner, group, mode and links; a new file
// has mode 0600. Devices and FIFOs are written directly.
//
// A process killed during a call leaves the temporary file beside the output
// (OUT.varnel-XXXXXX, or in $TMPDIR when the directory is not writable): it
// holds plaintext up to where the call got, and no library code removes it;
// the library installs no signal handler. varnel-decrypt removes it on SIGINT,
// SIGTERM and SIGHUP.
//
// Results of every entry point, and what they leave on disk:
//    0  decrypted; the output file holds the whole plaintext
//   -1  an argument is null or out of range, a file cannot be opened (an
//       input that is a directory, an output the kernel refuses for writing
//       or that cannot be created), or the output is the input itself (also
//       through a symbolic or hard link); nothing written, no file changed
//   -2  the password does not match the header; no file created or changed
//   -3  unknown decryption type; no file was opened, created or truncated
//   -4  the cipher could not be set up, the ciphertext is empty, truncated or
//       badly padded (wrong cipher or key), a read or write failed (a full
//       disk), or the buffers could not be allocated; no new file is left,
//       and a file that sat at the output path is kept as it was (only a
//       failure while the result is copied into an existing file in place
//       can leave that file part old, part new)
//
// The header stores the password itself, merely offset: anyone holding an
// encrypted file can read its password. The check guards against mistakes
// (a wrong password or file), not against an attacker.
//
// Decryption types: "128" AES-128-CBC, "256" AES-256-CBC, "64" RC2-64-CBC
// (exact, case-sensitive). RC2 comes from OpenSSL's legacy provider, which
// the library loads itself; where that provider is not installed, "64" gives -4.
//
// On Windows the library is VarnelNative.dll. The C entry points are its
// interface for every compiler and language; the class, whose arguments are
// std::string, can be used only by programs built with the same compiler and
// C++ runtime as the DLL (mingw-w64's GCC and libstdc++ for ours).
//
// The only output is a "readlen:: %d " trace on standard output per pass of
// at most 1 MiB (Varnel_Decrypt can send it to standard error or nowhere). Calls keep no state between them and may run concurrently
// on different files.
#ifndef VARNEL_H
#define VARNEL_H

#if defined(_WIN32) && defined(VARNEL_BUILDING)
#define VARNEL_API __declspec(dllexport)
#elif defined(_WIN32)
#define VARNEL_API __declspec(dllimport)
#else
#define VARNEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#include <cstdint>
#include <string>

namespace Varnel {

// Offset added to every header byte by the producer of the encrypted files.
inline constexpr std::uint8_t kDefaultHeaderOffset = 0x2A;

class VARNEL_API Decryption {
public:
    Decryption() noexcept;
    // For hosts whose producer stores the header with another offset.
    explicit Decryption(std::uint8_t headerOffset) noexcept;

    // The strings are the host's narrow copies; paths as fopen takes them,
    // the password as raw bytes without terminator.
    int AES_256_CBC_decrypt(const std::string& inFile, const std::string& outFile,
                            const std::string& password, const std::string& decryptionType);

private:
    std::uint8_t nHeaderOffset;
};

} // namespace Varnel

extern "C" {
#endif

// C entry points for hosts that bind by name (the .NET binding among them).
// A null pointer gives -1 and touches nothing.
VARNEL_API int Varnel_AES_256_CBC_decrypt(const char* inFile, const char* outFile,
                                          const char* password, const char* decryptionType);
// headerOffset must lie in 0..255, else -1 and nothing is touched.
VARNEL_API int Varnel_AES_256_CBC_decrypt_with_offset(const char* inFile, const char* outFile,
                                                      const char* password,
                                                      const char* decryptionType,
                                                      int headerOffset);

// Where the "readlen::" trace goes.
#define VARNEL_TRACE_NONE 0
#define VARNEL_TRACE_STDOUT 1
#define VARNEL_TRACE_STDERR 2

typedef struct VarnelOptions {
    int nTrace;           // VARNEL_TRACE_*; the entries above use VARNEL_TRACE_STDOUT
    int bStandardOutput;  // non-zero: the plaintext goes to standard output, outFile is ignored
    void* pUser;
    // Called with the temporary file's path when one exists that a signal
    // handler should remove, and with null once there is none to remove (it
    // has taken the output's place, or it is being copied into the existing
    // file, which should not be cut short). Null: not told.
    void (*pfnTempFile)(void* pUser, const char* szTempPath);
} VarnelOptions;

// As Varnel_AES_256_CBC_decrypt_with_offset, with the options above; a null
// pOptions gives -1. After -1 or -4, errno tells why a file could not be
// opened, read or written (0 for the other causes).
VARNEL_API int Varnel_Decrypt(const char* inFile, const char* outFile, const char* password,
                              const char* decryptionType, int headerOffset, const VarnelOptions* pOptions);

#ifdef __cplusplus
}
#endif

#endif // VARNEL_H
