/*
 * Two table-driven tests pin how error texts are sorted and shortened. The first asks whether a
 * text means that the key service could not be used; the second cuts a text down to a bare code,
 * dropping paths and other detail. Both work on plain strings, so a new rule needs a new row and
 * no set-up.
 */
#include "crypto/vyrn_crypto_codes.h"

#include <gtest/gtest.h>

namespace {

struct AvailabilityCase {
    const char* text;
    bool unavailable;
};

TEST(CryptoCodes, IsXqmAvailabilityError)
{
    // Texts are trimmed and compared with case. A wrap, unwrap or init failure counts when a
    // lower-case 0x is followed by a non-zero value of at most 32 bits: 0x1 and 0xffffffff pass,
    // 0x00000000 and the 33-bit 0x100000000 do not.
    const AvailabilityCase cases[] = {
        {"xqm_timeout", true},
        {"  xqm_timeout \n", true},
        {"xqm_unavailable", true},
        {"xqm_circuit_open", true},
        {"xqm_call_in_flight", true},
        {"xqm_process_poisoned", true},
        {"xqm_timeout:after 3000 ms", true},
        {"xqm_wrap_failed:0x00a00006", true},
        {"xqm_unwrap_failed:0x00A00006", true},
        {"xqm_init_failed:0x1", true},
        {"xqm_wrap_failed:0xffffffff", true},
        {"xqm_wrap_failed:0x00a00006:detail", true},
        {"xqm_wrap_failed:0x00000000", false},
        {"xqm_wrap_failed:0x0", false},
        {"xqm_wrap_failed", false},
        {"xqm_wrap_failed:", false},
        {"xqm_wrap_failed:0x", false},
        {"xqm_wrap_failed:0x100000000", false},
        {"xqm_wrap_failed:0xzz", false},
        {"xqm_wrap_failed:00a00006", false},
        {"xqm_wrap_failed:0X00a00006", false},
        {"xqm_wrap_failed:0x-1", false},
        {"xqm_load_failed:libxqm.so: cannot open", false},
        {"xqm_missing_symbol", false},
        {"xqm_config_incomplete", false},
        {"XQM_TIMEOUT", false},
        {"crypto_master_key_invalid", false},
        {"", false},
    };
    for (const AvailabilityCase& c : cases)
        EXPECT_EQ(isXqmAvailabilityError(QString::fromLatin1(c.text)), c.unavailable) << '"' << c.text << '"';
}

struct ReasonCase {
    const char* text;
    const char* code;
};

TEST(CryptoCodes, CryptoReasonCode)
{
    // The hex part survives with eight digits and comes out in lower case, so 0x1, good enough for
    // the availability test, is dropped here. A text whose leading part is not a known code
    // becomes crypto_probe_failed, even when a known one follows the colon.
    const ReasonCase cases[] = {
        {"xqm_unwrap_failed:0x00A0000F", "xqm_unwrap_failed:0x00a0000f"},
        {" xqm_wrap_failed:0xDEADBEEF:more ", "xqm_wrap_failed:0xdeadbeef"},
        {"xqm_init_failed:0x00000000", "xqm_init_failed:0x00000000"},
        {"xqm_init_failed:0x1", "xqm_init_failed"},
        {"xqm_init_failed:0x00a0000g", "xqm_init_failed"},
        {"xqm_timeout", "xqm_timeout"},
        {"crypto_master_key_open_failed:/var/lib/zulvas/keys/master.json", "crypto_master_key_open_failed"},
        {"crypto_frame_hmac_mismatch:3", "crypto_frame_hmac_mismatch"},
        {"yvok_load_failed:Cannot load library /x.so: (no such file)", "yvok_load_failed"},
        {"openssl_sm4_sm3_unavailable", "openssl_sm4_sm3_unavailable"},
        {"local_fallback_disabled", "crypto_probe_failed"},
        {"receiver_fallback_envelope_missing:xqm_timeout", "crypto_probe_failed"},
        {"some raw text with a secret", "crypto_probe_failed"},
        {"", "crypto_probe_failed"},
        {"   ", "crypto_probe_failed"},
    };
    for (const ReasonCase& c : cases)
        EXPECT_EQ(cryptoReasonCode(QString::fromLatin1(c.text)), QLatin1String(c.code)) << '"' << c.text << '"';
}

}  // namespace
