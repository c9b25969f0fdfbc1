/* Stand-in for the SDK's <CommonCrypto/CommonCryptoError.h>: the status type
 * and success value of Common Crypto's calls, as Apple documents them. */
#ifndef NETCHECK_STUB_COMMONCRYPTOERROR_H
#define NETCHECK_STUB_COMMONCRYPTOERROR_H

#include <stdint.h>

typedef int32_t CCStatus;
typedef int32_t CCCryptorStatus;
enum { kCCSuccess = 0 };

#endif
