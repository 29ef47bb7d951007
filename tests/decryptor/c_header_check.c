/* Compiled as C: a C host can include varnel.h and bind the entry points. */
#include "varnel.h"

int varnel_c_header_check(void);

int varnel_c_header_check(void)
{
    int (*pDecrypt)(const char*, const char*, const char*, const char*) = Varnel_AES_256_CBC_decrypt;
    int (*pWithOffset)(const char*, const char*, const char*, const char*, int) =
        Varnel_AES_256_CBC_decrypt_with_offset;
    return pDecrypt != 0 && pWithOffset != 0;
}
