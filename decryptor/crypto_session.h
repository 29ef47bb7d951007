// OpenSSL objects of one decryption call.
#ifndef VARNEL_CRYPTO_SESSION_H
#define VARNEL_CRYPTO_SESSION_H

#include <openssl/types.h>

namespace Varnel {

enum class CipherKind { Aes128Cbc, Aes256Cbc, Rc2_64Cbc };

// A library context of the call's own, with the default provider and, for
// RC2, the legacy provider loaded into it. Loading providers into the
// process-wide default context would switch off OpenSSL's automatic default
// provider there and change the host's own use of libcrypto; a context of our
// own leaves the host's untouched. Everything is released when the session
// goes out of scope.
class CryptoSession {
public:
    // The errors OpenSSL queues during the session (a failed padding check, a
    // missing provider) are dropped at its end; the caller's queue is kept.
    CryptoSession();
    ~CryptoSession();
    CryptoSession(const CryptoSession&) = delete;
    CryptoSession& operator=(const CryptoSession&) = delete;

    // The cipher for `eKind`, or null when it cannot be had (no legacy
    // provider installed for RC2, out of memory). Call once per session.
    const EVP_CIPHER* Open(CipherKind eKind);
    // MD5 for the key derivation; valid once Open succeeded.
    const EVP_MD* Md5() const { return pMd5; }

private:
    OSSL_LIB_CTX* pLibCtx = nullptr;
    OSSL_PROVIDER* pDefault = nullptr;
    OSSL_PROVIDER* pLegacy = nullptr;
    EVP_CIPHER* pCipher = nullptr;
    EVP_MD* pMd5 = nullptr;
};

} // namespace Varnel

#endif // VARNEL_CRYPTO_SESSION_H
