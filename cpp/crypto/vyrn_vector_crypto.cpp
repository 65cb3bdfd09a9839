#include "crypto/vyrn_vector_crypto.h"

#include <gcrypt.h>

#include <mutex>

namespace {

bool initialise()
{
    // Another part of the process may have initialised the library already; it must not be initialised
    // twice, and once finished its settings are not ours to change.
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
        // The version check is what sets the library up; it also refuses a runtime older than our headers.
        if (!gcry_check_version(GCRYPT_VERSION))
            return false;
        // Keys live in our own buffers, which are wiped after use as everywhere else; a locked pool would only
        // bound the number of open handles and warn when it runs out.
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    } else if (!gcry_check_version(GCRYPT_VERSION)) {
        return false;
    }
    // A library built without them, or one in FIPS mode, refuses the algorithms: OpenSSL serves instead.
    return gcry_cipher_test_algo(GCRY_CIPHER_SM4) == 0 && gcry_md_test_algo(GCRY_MD_SM3) == 0;
}

}  // namespace

bool vectorCryptoReady()
{
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = initialise(); });
    return ready;
}
