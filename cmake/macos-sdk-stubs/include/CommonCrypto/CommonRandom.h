/* Stand-in for the SDK's <CommonCrypto/CommonRandom.h>: the one call OpenSSL
 * seeds its random generator from on macOS (in libSystem since 10.10). */
#ifndef NETCHECK_STUB_COMMONRANDOM_H
#define NETCHECK_STUB_COMMONRANDOM_H

#include <stddef.h>

#include <CommonCrypto/CommonCryptoError.h>

typedef CCCryptorStatus CCRNGStatus;

#ifdef __cplusplus
extern "C" {
#endif

CCRNGStatus CCRandomGenerateBytes(void *bytes, size_t count);

#ifdef __cplusplus
}
#endif

#endif
