// Varnel: password-checked AES/RC2-CBC file decryptor.
//
// An encrypted file is a 32-byte password header followed by ciphertext.
// The header holds the password's bytes, zero-padded to 32, each stored as
// (byte + header offset) mod 256. The ciphertext is CBC with PKCS #7 padding,
// keyed as `openssl enc -md md5 -nosalt` keys it (EVP_BytesToKey, MD5, one
// iteration, no salt) from the same password.
//
// The plaintext is written to a new file beside the output (created
// exclusively, mode 0600) and renamed over the output only when the whole
// decryption succeeded, so no failure leaves a partial output or changes a
// file that sat at the output path. A symbolic link there is followed: the
// file it names is replaced the same way. A replaced file keeps its mode.
//
// Results of every entry point:
//    0  decrypted; the output file holds the whole plaintext
//   -1  an argument is null or out of range, a file cannot be opened (an
//       input that is a directory, an output that cannot be created), or the
//       output is the input itself (also through a symbolic or hard link)
//   -2  the password does not match the header; no output is written
//   -3  unknown decryption type; no file was opened, created or truncated
//   -4  the cipher could not be set up, the ciphertext is empty, truncated or
//       badly padded (wrong cipher or key), a read or write failed, or the
//       buffers could not be allocated; no output is written
//
// Decryption types: "128" AES-128-CBC, "256" AES-256-CBC, "64" RC2-64-CBC
// (exact, case-sensitive). RC2 comes from OpenSSL's legacy provider, which
// the library loads itself; where that provider is not installed, "64" gives -4.
//
// The only output is a "readlen:: %d " trace on standard output per pass of
// at most 1 MiB. Calls keep no state between them and may run concurrently
// on different files.
#ifndef VARNEL_H
#define VARNEL_H

#if defined(_WIN32)
#define VARNEL_API __declspec(dllexport)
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

#ifdef __cplusplus
}
#endif

#endif // VARNEL_H
