// Decryption::AES_256_CBC_decrypt and its C entry points.
#include "varnel.h"

#include "crypto_session.h"
#include "output_file.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace Varnel {
namespace {

constexpr int kOk = 0;
constexpr int kErrOpen = -1;
constexpr int kErrPassword = -2;
constexpr int kErrType = -3;
constexpr int kErrCipher = -4;

constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kPassSize = 1048576;       // bytes read per pass
constexpr std::size_t kPassOutSize = kPassSize + 16; // room for one held-back block
constexpr std::size_t kMaxKey = 32;
constexpr std::size_t kMaxIv = 16;

// Key, IV and header bytes live here and are wiped on every way out.
struct Secrets {
    unsigned char aHeader[kHeaderSize] = {};
    unsigned char aExpected[kHeaderSize] = {};
    unsigned char aKey[kMaxKey] = {};
    unsigned char aIv[kMaxIv] = {};
    ~Secrets()
    {
        OPENSSL_cleanse(aHeader, sizeof aHeader);
        OPENSSL_cleanse(aExpected, sizeof aExpected);
        OPENSSL_cleanse(aKey, sizeof aKey);
        OPENSSL_cleanse(aIv, sizeof aIv);
    }
};

struct FileCloser {
    void operator()(std::FILE* pFile) const { std::fclose(pFile); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// A pass buffer whose used part is wiped before it goes back to the heap: the
// output buffer holds plaintext.
struct PassBuffer {
    unsigned char* pBuf = nullptr;
    std::size_t nSize = 0;
    std::size_t nUsed = 0; // high-water mark of the bytes filled
    explicit PassBuffer(std::size_t n) : pBuf(static_cast<unsigned char*>(std::malloc(n))), nSize(n) {}
    ~PassBuffer()
    {
        if (pBuf != nullptr) {
            OPENSSL_cleanse(pBuf, nUsed);
            std::free(pBuf);
        }
    }
    void Used(int n)
    {
        const std::size_t nBytes = n > 0 ? static_cast<std::size_t>(n) : 0;
        nUsed = nBytes > nSize ? nSize : (nBytes > nUsed ? nBytes : nUsed);
    }
    PassBuffer(const PassBuffer&) = delete;
    PassBuffer& operator=(const PassBuffer&) = delete;
};

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* pCtx) const { EVP_CIPHER_CTX_free(pCtx); }
};

bool ParseType(const std::string& szType, CipherKind* pKind)
{
    if (szType == "128") {
        *pKind = CipherKind::Aes128Cbc;
    } else if (szType == "256") {
        *pKind = CipherKind::Aes256Cbc;
    } else if (szType == "64") {
        *pKind = CipherKind::Rc2_64Cbc;
    } else {
        return false;
    }
    return true;
}

// The decoded header read as a string ends at its first zero byte, so it
// matches exactly the password zero-padded to 32 bytes; a password longer than
// 32 bytes or holding a zero byte can never match. The comparison itself takes
// the same time wherever the bytes differ.
bool HeaderMatches(Secrets& st, const std::string& password)
{
    const std::size_t nLen = password.size();
    const bool bFits = nLen <= kHeaderSize && std::memchr(password.data(), 0, nLen) == nullptr;
    std::memcpy(st.aExpected, password.data(), nLen < kHeaderSize ? nLen : kHeaderSize);
    const int nDiff = CRYPTO_memcmp(st.aHeader, st.aExpected, kHeaderSize);
    return bFits && nDiff == 0;
}

void Trace(int nTrace, std::size_t nRead)
{
    if (nTrace == VARNEL_TRACE_STDOUT) {
        std::printf("readlen:: %d ", static_cast<int>(nRead));
    } else if (nTrace == VARNEL_TRACE_STDERR) {
        std::fprintf(stderr, "readlen:: %d ", static_cast<int>(nRead));
    }
}

// Wipes the caller's password copy on every way out.
struct PasswordCopy {
    std::string sz;
    explicit PasswordCopy(const char* p) : sz(p) {}
    ~PasswordCopy() { OPENSSL_cleanse(sz.data(), sz.size()); }
    PasswordCopy(const PasswordCopy&) = delete;
    PasswordCopy& operator=(const PasswordCopy&) = delete;
};

int Decrypt(const std::string& inFile, const std::string& outFile, const std::string& password,
            const std::string& decryptionType, std::uint8_t nHeaderOffset, const VarnelOptions& options,
            int* pnErrno)
{
    *pnErrno = 0;
    CipherKind eKind{};
    if (!ParseType(decryptionType, &eKind)) {
        return kErrType;
    }

    FilePtr pIn(std::fopen(inFile.c_str(), "rb"));
    if (!pIn) {
        *pnErrno = errno;
        return kErrOpen;
    }
    FileId idInput;
    if (IsDirectoryFile(pIn.get()) || !IdOfOpenFile(pIn.get(), &idInput)) {
        return kErrOpen; // a directory opens but has no bytes to give
    }
    // Writing the output would destroy the input before it is read.
    if (!options.bStandardOutput && PathIsFile(outFile, idInput)) {
        return kErrOpen;
    }
    Secrets st;
    // A short file leaves the missing header bytes at zero before decoding.
    const std::size_t nHeaderRead = std::fread(st.aHeader, 1, kHeaderSize, pIn.get());
    if (nHeaderRead < kHeaderSize && std::ferror(pIn.get())) {
        return kErrCipher;
    }
    for (unsigned char& b : st.aHeader) {
        b = static_cast<unsigned char>(b - nHeaderOffset);
    }
    if (!HeaderMatches(st, password)) {
        return kErrPassword; // nothing was created or touched
    }

    CryptoSession stCrypto;
    const EVP_CIPHER* pCipher = stCrypto.Open(eKind);
    if (pCipher == nullptr) {
        return kErrCipher;
    }
    const int nKeyLen = EVP_CIPHER_get_key_length(pCipher);
    const int nIvLen = EVP_CIPHER_get_iv_length(pCipher);
    if (nKeyLen <= 0 || nKeyLen > static_cast<int>(kMaxKey) || nIvLen < 0 ||
        nIvLen > static_cast<int>(kMaxIv)) {
        return kErrCipher;
    }
    // The header check above bounds the password to 32 bytes.
    if (EVP_BytesToKey(pCipher, stCrypto.Md5(), nullptr,
                       reinterpret_cast<const unsigned char*>(password.data()),
                       static_cast<int>(password.size()), 1, st.aKey, st.aIv) != nKeyLen) {
        return kErrCipher;
    }
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ectx(EVP_CIPHER_CTX_new());
    if (!ectx || EVP_CipherInit_ex2(ectx.get(), pCipher, st.aKey, st.aIv, 0, nullptr) != 1) {
        return kErrCipher;
    }

    // One pair of buffers serves every pass of this call.
    PassBuffer stIn(kPassSize); // ciphertext only: never marked used, not wiped
    PassBuffer stOutBuf(kPassOutSize);
    if (stIn.pBuf == nullptr || stOutBuf.pBuf == nullptr) {
        return kErrCipher;
    }

    OutputFile stOutput;
    const OutputStatus eOpened = options.bStandardOutput
                                     ? stOutput.OpenStandardOutput()
                                     : stOutput.Open(outFile, idInput, options.pfnTempFile, options.pUser);
    if (eOpened != OutputStatus::Ok) {
        *pnErrno = eOpened == OutputStatus::IsInput ? 0 : errno;
        return eOpened == OutputStatus::Failed ? kErrCipher : kErrOpen;
    }
    std::FILE* pOut = stOutput.File();
    for (;;) {
        const std::size_t nRead = std::fread(stIn.pBuf, 1, kPassSize, pIn.get());
        Trace(options.nTrace, nRead);
        if (std::ferror(pIn.get())) {
            return kErrCipher;
        }
        if (nRead == 0) {
            break;
        }
        int nOutLen = 0;
        const int nUpdated = EVP_CipherUpdate(ectx.get(), stOutBuf.pBuf, &nOutLen, stIn.pBuf,
                                              static_cast<int>(nRead));
        stOutBuf.Used(nOutLen);
        if (nUpdated != 1 ||
            std::fwrite(stOutBuf.pBuf, 1, static_cast<std::size_t>(nOutLen), pOut) !=
                static_cast<std::size_t>(nOutLen)) {
            *pnErrno = nUpdated != 1 ? 0 : errno;
            return kErrCipher;
        }
    }

    // Fails on empty, truncated or badly padded ciphertext (wrong cipher or key).
    int nFinalLen = 0;
    const int nFinished = EVP_CipherFinal_ex(ectx.get(), stOutBuf.pBuf, &nFinalLen);
    stOutBuf.Used(nFinalLen);
    if (nFinished != 1 ||
        std::fwrite(stOutBuf.pBuf, 1, static_cast<std::size_t>(nFinalLen), pOut) !=
            static_cast<std::size_t>(nFinalLen)) {
        *pnErrno = nFinished != 1 ? 0 : errno;
        return kErrCipher;
    }
    const OutputStatus eDone = stOutput.Commit(idInput);
    if (eDone != OutputStatus::Ok) {
        *pnErrno = eDone == OutputStatus::IsInput ? 0 : errno;
        return eDone == OutputStatus::IsInput ? kErrOpen : kErrCipher;
    }
    return kOk;
}

} // namespace

Decryption::Decryption() noexcept : nHeaderOffset(kDefaultHeaderOffset) {}

Decryption::Decryption(std::uint8_t headerOffset) noexcept : nHeaderOffset(headerOffset) {}

int Decryption::AES_256_CBC_decrypt(const std::string& inFile, const std::string& outFile,
                                    const std::string& password, const std::string& decryptionType)
{
    VarnelOptions options{};
    options.nTrace = VARNEL_TRACE_STDOUT;
    int nErrno = 0;
    const int nResult = Decrypt(inFile, outFile, password, decryptionType, nHeaderOffset, options, &nErrno);
    errno = nErrno;
    return nResult;
}

} // namespace Varnel

extern "C" int Varnel_Decrypt(const char* inFile, const char* outFile, const char* password,
                              const char* decryptionType, int headerOffset, const VarnelOptions* pOptions)
{
    if (inFile == nullptr || password == nullptr || decryptionType == nullptr || pOptions == nullptr ||
        (outFile == nullptr && pOptions->bStandardOutput == 0) || headerOffset < 0 || headerOffset > UCHAR_MAX) {
        return Varnel::kErrOpen;
    }
    // Nothing may escape into a C or .NET caller.
    try {
        int nErrno = 0;
        int nResult;
        {
            const Varnel::PasswordCopy stPassword(password);
            nResult = Varnel::Decrypt(inFile, outFile != nullptr ? outFile : "", stPassword.sz, decryptionType,
                                      static_cast<std::uint8_t>(headerOffset), *pOptions, &nErrno);
        }
        errno = nErrno; // why a file could not be opened or written, once everything is closed
        return nResult;
    } catch (...) {
        return Varnel::kErrCipher;
    }
}

extern "C" int Varnel_AES_256_CBC_decrypt_with_offset(const char* inFile, const char* outFile,
                                                      const char* password,
                                                      const char* decryptionType,
                                                      int headerOffset)
{
    if (outFile == nullptr) {
        return Varnel::kErrOpen;
    }
    VarnelOptions options{};
    options.nTrace = VARNEL_TRACE_STDOUT;
    return Varnel_Decrypt(inFile, outFile, password, decryptionType, headerOffset, &options);
}

extern "C" int Varnel_AES_256_CBC_decrypt(const char* inFile, const char* outFile,
                                          const char* password, const char* decryptionType)
{
    return Varnel_AES_256_CBC_decrypt_with_offset(inFile, outFile, password, decryptionType,
                                                  Varnel::kDefaultHeaderOffset);
}
