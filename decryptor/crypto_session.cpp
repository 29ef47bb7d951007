// Per-call OpenSSL library context with the providers the ciphers need.
#include "crypto_session.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

namespace Varnel {

CryptoSession::CryptoSession()
{
    // Pairs with ERR_pop_to_mark in the destructor, so sessions on one thread must nest.
    ERR_set_mark();
}

CryptoSession::~CryptoSession()
{
    // Teardown runs in reverse: fetched algorithms, then providers, then the context they live in.
    // Open may have stopped at any step, so each member can still be null here.
    EVP_CIPHER_free(pCipher);
    EVP_MD_free(pMd5);
    if (pLegacy != nullptr) {
        OSSL_PROVIDER_unload(pLegacy);
    }
    if (pDefault != nullptr) {
        OSSL_PROVIDER_unload(pDefault);
    }
    OSSL_LIB_CTX_free(pLibCtx);
    ERR_pop_to_mark();
}

const EVP_CIPHER* CryptoSession::Open(CipherKind eKind)
{
    // Stands for Aes128Cbc; a new CipherKind without its own branch would silently get this
    // cipher.
    const char* szName = "AES-128-CBC";
    if (eKind == CipherKind::Aes256Cbc) {
        szName = "AES-256-CBC";
    } else if (eKind == CipherKind::Rc2_64Cbc) {
        szName = "RC2-64-CBC";
    }
    pLibCtx = OSSL_LIB_CTX_new();
    if (pLibCtx == nullptr) {
        return nullptr;
    }
    pDefault = OSSL_PROVIDER_load(pLibCtx, "default");
    if (pDefault == nullptr) {
        return nullptr;
    }
    if (eKind == CipherKind::Rc2_64Cbc) {
        // RC2 lives only in the legacy provider of OpenSSL 3.
        pLegacy = OSSL_PROVIDER_load(pLibCtx, "legacy");
        if (pLegacy == nullptr) {
            return nullptr;
        }
    }
    pMd5 = EVP_MD_fetch(pLibCtx, "MD5", nullptr);
    pCipher = EVP_CIPHER_fetch(pLibCtx, szName, nullptr);
    // Whichever fetch succeeded stays in its member for the destructor to free.
    if (pMd5 == nullptr || pCipher == nullptr) {
        return nullptr;
    }
    // Still owned by the session, so callers must not free it.
    return pCipher;
}

} // namespace Varnel
