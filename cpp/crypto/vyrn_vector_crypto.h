// libgcrypt, the second library behind the "openssl" back end: its SM4 and SM3 code uses the CPU's vector
// units, which OpenSSL 3.0 does not for these algorithms. The back end keeps its name and its checks; only the
// primitives where libgcrypt is faster run on it, with byte-identical results, so nothing stored says which
// library produced it. Owns the process-wide initialisation of libgcrypt and nothing else.
#pragma once

// Initialises libgcrypt once per process (version check, secure memory off, initialisation finished) and
// says whether it offers SM4 and SM3. Thread-safe; the first call does the work, later calls only read the
// result. false leaves every primitive on OpenSSL.
bool vectorCryptoReady();
