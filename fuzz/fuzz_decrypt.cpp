// The decryptor's C export over fuzzed encrypted files. The first bytes pick
// the cipher and how the file is made:
//   mode 0: header and ciphertext straight from the input;
//   mode 1: a header that matches the password, then fuzzed ciphertext;
//   mode 2: a matching header and the fuzzed plaintext encrypted as
//           `openssl enc -md md5 -nosalt` does it; the call must then give 0
//           and the output must be that plaintext.
// Whatever the input, the result is one of the codes varnel.h lists and the
// output file is in the state the code promises.
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "varnel.h"

namespace {

constexpr const char* kTypes[] = {"128", "256", "64"};

const EVP_CIPHER* CipherOf(int type) {
    switch (type) {
    case 0: return EVP_aes_128_cbc();
    case 1: return EVP_aes_256_cbc();
    default: return EVP_rc2_64_cbc();
    }
}

bool Encrypt(int type, const std::string& password, const std::vector<uint8_t>& plain,
             std::vector<uint8_t>* out) {
    const EVP_CIPHER* cipher = CipherOf(type);
    if (!cipher) return false;
    unsigned char key[EVP_MAX_KEY_LENGTH], iv[EVP_MAX_IV_LENGTH];
    if (!EVP_BytesToKey(cipher, EVP_md5(), nullptr, reinterpret_cast<const unsigned char*>(password.data()),
                        static_cast<int>(password.size()), 1, key, iv))
        return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    out->assign(plain.size() + 32, 0);
    int n1 = 0, n2 = 0;
    bool ok = EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv) == 1 &&
              EVP_CIPHER_CTX_set_key_length(ctx, EVP_CIPHER_get_key_length(cipher)) == 1 &&
              EVP_EncryptUpdate(ctx, out->data(), &n1, plain.data(), static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, out->data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out->resize(ok ? static_cast<size_t>(n1 + n2) : 0);
    return ok;
}

bool gLegacy = false;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SilenceStdout();
    gLegacy = OSSL_PROVIDER_load(nullptr, "legacy") != nullptr && OSSL_PROVIDER_load(nullptr, "default") != nullptr;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    const uint8_t sel = in.U8();
    const uint8_t mode = static_cast<uint8_t>((sel >> 2) % 3);
    const uint8_t pwLen = in.U8() % 48;
    std::string password;
    for (uint8_t b : in.Bytes(pwLen)) password.push_back(static_cast<char>(b ? b : 1));
    int offset = Varnel::kDefaultHeaderOffset;
    const bool bOffset = sel & 0x10;
    if (bOffset) {
        offset = in.U8();
        if (sel & 0x20) offset = static_cast<int>(in.U16()) - 0x100; // also out of range
    }
    const int type = sel & 3;
    std::string typeText = type < 3 ? kTypes[type] : "";
    if (type == 3) {
        for (uint8_t b : in.Bytes(in.U8() % 6)) typeText.push_back(static_cast<char>(b ? b : '1'));
    }

    std::vector<uint8_t> file;
    std::vector<uint8_t> plain;
    bool bExpectPlain = false;
    if (mode == 0) {
        file = in.Rest();
    } else {
        const uint8_t hdrOffset = static_cast<uint8_t>(offset);
        for (size_t i = 0; i < 32; ++i) {
            const uint8_t b = i < password.size() ? static_cast<uint8_t>(password[i]) : 0;
            file.push_back(static_cast<uint8_t>(b + hdrOffset));
        }
        std::vector<uint8_t> rest = in.Rest();
        if (mode == 1) {
            file.insert(file.end(), rest.begin(), rest.end());
        } else {
            plain = rest;
            std::vector<uint8_t> cipher;
            if (type < 3 && (type < 2 || gLegacy) && Encrypt(type, password, plain, &cipher)) {
                file.insert(file.end(), cipher.begin(), cipher.end());
                bExpectPlain = !password.empty() && password.size() <= 32 && (!bOffset || (offset >= 0 && offset <= 255));
            }
        }
    }

    const std::string inPath = fuzz::ScratchPath("in.enc");
    const std::string outPath = fuzz::ScratchPath("out.bin");
    FUZZ_CHECK(fuzz::WriteFile(inPath, file));
    unlink(outPath.c_str());
    int r;
    if (bOffset)
        r = Varnel_AES_256_CBC_decrypt_with_offset(inPath.c_str(), outPath.c_str(), password.c_str(),
                                                   typeText.c_str(), offset);
    else
        r = Varnel_AES_256_CBC_decrypt(inPath.c_str(), outPath.c_str(), password.c_str(), typeText.c_str());

    FUZZ_CHECK(r == 0 || r == -1 || r == -2 || r == -3 || r == -4);
    bool exists = false;
    const std::vector<uint8_t> out = fuzz::ReadFile(outPath, &exists);
    if (r == -3) FUZZ_CHECK(!exists, "unknown type created the output");
    if (r == -4) FUZZ_CHECK(!exists, "failed decryption left the output");
    if (r == -2) FUZZ_CHECK(out.empty(), "password refusal wrote plaintext");
    if (bOffset && (offset < 0 || offset > 255)) FUZZ_CHECK(r == -1 && !exists);
    if (bExpectPlain) {
        FUZZ_CHECK(r == 0, "a well-formed file did not decrypt");
        FUZZ_CHECK(out == plain, "plaintext differs");
    }
    if (r == 0) FUZZ_CHECK(exists);
    return 0;
}
