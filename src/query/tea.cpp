/* tea.cpp - Block TEA, the 1997 variable-length variant of TEA (not the corrected XXTEA):
 * 32-bit words, DELTA 0x9E3779B9, 6 + 52/n rounds, all arithmetic modulo 2^32. */
#include "query/crypt.h"

namespace
{

constexpr uint32_t delta = 0x9E3779B9u;

// Adds a shifted form of the previous word z to the key word picked by (p & 3) ^ e, with the round
// sum mixed in.
inline uint32_t mix(uint32_t z, uint32_t p, uint32_t e, uint32_t sum, const uint32_t k[4])
{
    return (((z << 4) ^ (z >> 5)) + z) ^ (k[(p & 3) ^ e] + sum);
}

} // namespace

extern "C" {

int32_t blockTeaEncrypt(uint32_t *v, int32_t count, const uint32_t k[4])
{
    if (!v || !k || count < 2) return -1;
    const uint32_t n = static_cast<uint32_t>(count);
    // Two words get 32 rounds, 52 words get 7, and 53 or more get 6.
    uint32_t rounds = 6 + 52 / n;
    uint32_t z = v[n - 1], sum = 0;
    while (rounds-- > 0) {
        sum += delta;
        const uint32_t e = (sum >> 2) & 3;
        for (uint32_t p = 0; p < n; ++p) {
            // The word before p feeds each step. For p = 0 that is the last word, as it stood
            // after the previous round.
            v[p] += mix(z, p, e, sum, k);
            z = v[p];
        }
    }
    return 0;
}

int32_t blockTeaDecrypt(uint32_t *v, int32_t count, const uint32_t k[4])
{
    if (!v || !k || count < 2) return -1;
    const uint32_t n = static_cast<uint32_t>(count);
    const uint32_t rounds = 6 + 52 / n;
    // Wraps modulo 2^32. Since delta is odd, taking it away once per round reaches 0 after exactly
    // rounds steps.
    uint32_t sum = rounds * delta;
    while (sum != 0) {
        const uint32_t e = (sum >> 2) & 3;
        for (uint32_t p = n - 1; p > 0; --p)
            v[p] -= mix(v[p - 1], p, e, sum, k);
        // v[n-1] has already been undone in this round, so it matches the value the encryption
        // used for word 0.
        v[0] -= mix(v[n - 1], 0, e, sum, k);
        sum -= delta;
    }
    return 0;
}

} // extern "C"
