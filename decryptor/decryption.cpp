// Decryption::AES_256_CBC_decrypt and its C entry points.
#include "varnel.h"

#include "crypto_session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The file an output path ends up as: every symbolic link followed, the last
// one also when it names a file that does not exist yet. Empty on failure.
std::string ResolveOutputPath(const std::string& szPath)
{
    std::string szCur = szPath;
    for (int i = 0; i < 40; ++i) { // as the kernel follows them
        struct stat st {};
        if (lstat(szCur.c_str(), &st) != 0) {
            return errno == ENOENT ? szCur : std::string();
        }
        if (!S_ISLNK(st.st_mode)) {
            return szCur;
        }
        std::string szLink(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
        const ssize_t n = readlink(szCur.c_str(), szLink.data(), szLink.size());
        if (n < 0 || static_cast<std::size_t>(n) >= szLink.size()) {
            return std::string();
        }
        szLink.resize(static_cast<std::size_t>(n));
        const std::size_t nSlash = szCur.rfind('/');
        szCur = (szLink[0] == '/' || nSlash == std::string::npos) ? szLink : szCur.substr(0, nSlash + 1) + szLink;
    }
    return std::string();
}

// The plaintext goes into a new file beside the output, created exclusively
// with mode 0600, and replaces the output only once the whole decryption has
// succeeded: a failed call leaves whatever sat at the output path as it was,
// and a symbolic link is followed to the file it names, which is replaced
// the same way. Something that is not a regular file (a device, a FIFO) has
// nothing to keep and is written in place.
class PlainOutput {
public:
    PlainOutput() = default;
    PlainOutput(const PlainOutput&) = delete;
    PlainOutput& operator=(const PlainOutput&) = delete;
    ~PlainOutput()
    {
        if (m_pFile != nullptr) {
            std::fclose(m_pFile);
        }
        if (!m_szTemp.empty()) {
            unlink(m_szTemp.c_str());
        }
    }

    bool Open(const std::string& szPath)
    {
        m_szFinal = ResolveOutputPath(szPath);
        if (m_szFinal.empty()) {
            return false;
        }
        struct stat st {};
        const bool bExists = stat(m_szFinal.c_str(), &st) == 0;
        if (bExists && !S_ISREG(st.st_mode)) {
            m_pFile = std::fopen(m_szFinal.c_str(), "wb");
            return m_pFile != nullptr;
        }
        const std::size_t nSlash = m_szFinal.rfind('/');
        const std::string szDir = nSlash == std::string::npos ? std::string() : m_szFinal.substr(0, nSlash + 1);
        std::string szName = m_szFinal.substr(szDir.size());
        if (szName.size() > 255 - 14) {
            szName.resize(255 - 14); // the name still shows where it belongs
        }
        std::string szTemp = szDir + szName + ".varnel-XXXXXX";
        const int fd = mkstemp(szTemp.data()); // O_EXCL, mode 0600
        if (fd < 0) {
            return false;
        }
        m_szTemp = szTemp;
        if (bExists) { // the replacement keeps the mode the output had
            fchmod(fd, st.st_mode & 0777);
        }
        m_pFile = fdopen(fd, "wb");
        if (m_pFile == nullptr) {
            close(fd);
            return false;
        }
        return true;
    }

    std::FILE* File() const { return m_pFile; }

    // Closes the file and gives it the output's name; false when either fails
    // (the temporary file is then removed by the destructor).
    bool Commit()
    {
        std::FILE* pFile = m_pFile;
        m_pFile = nullptr;
        if (std::fclose(pFile) != 0) { // late write errors (a full disk) surface here
            return false;
        }
        if (m_szTemp.empty()) {
            return true;
        }
        if (std::rename(m_szTemp.c_str(), m_szFinal.c_str()) != 0) {
            return false;
        }
        m_szTemp.clear();
        return true;
    }

private:
    std::string m_szFinal;
    std::string m_szTemp;
    std::FILE* m_pFile = nullptr;
};

// Both paths name one existing file, through symbolic or hard links alike.
bool IsSameFile(std::FILE* pIn, const std::string& szOut)
{
    struct stat a {};
    struct stat b {};
    return fstat(fileno(pIn), &a) == 0 && stat(szOut.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

} // namespace

Decryption::Decryption() noexcept : nHeaderOffset(kDefaultHeaderOffset) {}

Decryption::Decryption(std::uint8_t headerOffset) noexcept : nHeaderOffset(headerOffset) {}

int Decryption::AES_256_CBC_decrypt(const std::string& inFile, const std::string& outFile,
                                    const std::string& password, const std::string& decryptionType)
{
    CipherKind eKind{};
    if (!ParseType(decryptionType, &eKind)) {
        return kErrType;
    }

    FilePtr pIn(std::fopen(inFile.c_str(), "rb"));
    if (!pIn) {
        return kErrOpen;
    }
    struct stat stInput {};
    if (fstat(fileno(pIn.get()), &stInput) != 0 || S_ISDIR(stInput.st_mode)) {
        return kErrOpen; // a directory opens but has no bytes to give
    }
    // Writing the output would destroy the input before it is read.
    if (IsSameFile(pIn.get(), outFile)) {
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

    PlainOutput stOutput;
    if (!stOutput.Open(outFile)) {
        return kErrOpen;
    }
    std::FILE* pOut = stOutput.File();
    for (;;) {
        const std::size_t nRead = std::fread(stIn.pBuf, 1, kPassSize, pIn.get());
        std::printf("readlen:: %d ", static_cast<int>(nRead));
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
        return kErrCipher;
    }
    if (!stOutput.Commit()) {
        return kErrCipher;
    }
    return kOk;
}

} // namespace Varnel

extern "C" int Varnel_AES_256_CBC_decrypt_with_offset(const char* inFile, const char* outFile,
                                                      const char* password,
                                                      const char* decryptionType,
                                                      int headerOffset)
{
    if (inFile == nullptr || outFile == nullptr || password == nullptr ||
        decryptionType == nullptr || headerOffset < 0 || headerOffset > UCHAR_MAX) {
        return Varnel::kErrOpen;
    }
    // Nothing may escape into a C or .NET caller.
    try {
        Varnel::Decryption stDecryption(static_cast<std::uint8_t>(headerOffset));
        return stDecryption.AES_256_CBC_decrypt(inFile, outFile, password, decryptionType);
    } catch (...) {
        return Varnel::kErrCipher;
    }
}

extern "C" int Varnel_AES_256_CBC_decrypt(const char* inFile, const char* outFile,
                                          const char* password, const char* decryptionType)
{
    return Varnel_AES_256_CBC_decrypt_with_offset(inFile, outFile, password, decryptionType,
                                                  Varnel::kDefaultHeaderOffset);
}
