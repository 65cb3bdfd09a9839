// OpenSSL without its exit handler. By default libcrypto frees its global and per-thread state from an atexit
// handler, and that handler races with any thread still running or ending while the process exits (a pool's
// worker that holds an OpenSSL error queue, a request thread that is being joined): the result is a double free
// in OPENSSL_cleanup after everything else has finished. The memory goes back to the system with the process
// anyway, so every program that links the core area initialises libcrypto without the handler, before its first
// use of OpenSSL (which registers the handler otherwise). The linker is told to keep this object (CMakeLists.txt).
#include <openssl/crypto.h>

extern "C" void vyrnOpenSslWithoutExitHandler() {}

namespace {

[[gnu::constructor(101)]] void initialiseOpenSslWithoutExitHandler()
{
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace
