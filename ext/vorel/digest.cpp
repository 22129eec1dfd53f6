// SHA-256 (FIPS 180-4), written for the module's status records.
#include "digest.h"

#include <stdio.h>
#include <string.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#define VOREL_SHA_EXTENSIONS 1
#endif

// Both compressors walk this table in order. The SHA-instruction one loads four consecutive
// entries at a time, so the entries must stay contiguous 32-bit words.
static const uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

// n must be 1 to 31: a zero would shift left by 32, which is undefined for a 32-bit value.
static uint32_t rotate_right(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

static uint32_t big_endian_word(const unsigned char *p) {
  // The casts come before the shifts because a byte promotes to signed int, and 0x80 << 24 would
  // not fit one. Bytes 61 62 63 80 give 0x61626380.
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

// One 64-byte block into the state.
static void compress_portable(uint32_t state[8], const unsigned char *block) {
  uint32_t w[64];
  for (int i = 0; i < 16; i++) w[i] = big_endian_word(block + 4 * i);
  // Each word needs earlier ones, so the order is ascending: w[16] comes from w[0], w[1], w[9] and
  // w[14]. Sums wrap modulo 2^32, as the algorithm requires.
  for (int i = 16; i < 64; i++) {
    uint32_t s0 = rotate_right(w[i - 15], 7) ^ rotate_right(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotate_right(w[i - 2], 17) ^ rotate_right(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; i++) {
    uint32_t t1 = h + (rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25)) +
                  ((e & f) ^ (~e & g)) + round_constants[i] + w[i];
    uint32_t t2 = (rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22)) +
                  ((a & b) ^ (a & c) ^ (b & c));
    // Moving from h down lets each variable take its neighbour's old value; e must read d before d
    // is overwritten.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

#ifdef VOREL_SHA_EXTENSIONS
// The same with the processor's SHA instructions, about ten times faster: a
// data file of 100 MiB is hashed in a few hundredths of a second instead of
// half a second of module startup. The state is kept as the instructions
// want it, ABEF and CDGH, within the call.
__attribute__((target("sha,sse4.1"))) static void compress_sha_extensions(
    uint32_t state[8], const unsigned char *block) {
  // Reverses the bytes within each 32-bit lane, doing for four words what big_endian_word does for
  // one.
  const __m128i byte_order = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // Vector names list lanes from highest to lowest, so state[0], a, is the last letter of dcba.
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&state[0]));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&state[4]));
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  const __m128i abef_before = abef, cdgh_before = cdgh;

  // w[4g .. 4g+3] in words[g].
  __m128i words[16];
  for (int g = 0; g < 4; g++)
    words[g] = _mm_shuffle_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * g)), byte_order);
  for (int g = 4; g < 16; g++) {
    // For g = 4, this gives w[0..3] plus s0 of w[1..4]; the alignr below adds w[9..12]. msg2 then
    // adds s1 of w[14], w[15] and of the new w[16], w[17].
    __m128i partial = _mm_sha256msg1_epu32(words[g - 4], words[g - 3]);
    partial = _mm_add_epi32(partial, _mm_alignr_epi8(words[g - 1], words[g - 2], 4));
    words[g] = _mm_sha256msg2_epu32(partial, words[g - 1]);
  }
  for (int g = 0; g < 16; g++) {
    __m128i message = _mm_add_epi32(
        words[g], _mm_loadu_si128(reinterpret_cast<const __m128i *>(&round_constants[4 * g])));
    // Each call does two rounds and returns the new ABEF, while the old ABEF serves as the new
    // CDGH. The variables thus swap roles here and swap back on the next line, whose shuffle
    // brings the upper two message words down.
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(message, 0x0E));
  }
  abef = _mm_add_epi32(abef, abef_before);
  cdgh = _mm_add_epi32(cdgh, cdgh_before);

  __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}

static bool has_sha_extensions(void) {
  unsigned int eax, ebx, ecx, edx;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  // Taken out before the second query overwrites ebx.
  bool sha = (ebx >> 29) & 1;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  // The byte shuffle and alignr need SSSE3, the blend SSE4.1.
  bool sse41 = (ecx >> 19) & 1, ssse3 = (ecx >> 9) & 1;
  return sha && sse41 && ssse3;
}
#endif

// Decided once: the answer never changes while the process runs.
static void compress(uint32_t state[8], const unsigned char *block) {
#ifdef VOREL_SHA_EXTENSIONS
  static const bool fast = has_sha_extensions();
  if (fast) {
    compress_sha_extensions(state, block);
    return;
  }
#endif
  compress_portable(state, block);
}

void vorel_sha256_init(vorel_sha256 *context) {
  static const uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memcpy(context->state, initial, sizeof initial);
  context->length = 0;
  context->filled = 0;
}

// Input may be split anywhere without changing the digest. From an empty block, 100 bytes compress
// 64 and keep 36; 30 more take 28 to fill the block, compress it and keep 2.
void vorel_sha256_update(vorel_sha256 *context, const void *bytes, size_t length) {
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  context->length += length;
  if (context->filled) {
    size_t take = 64 - context->filled < length ? 64 - context->filled : length;
    memcpy(context->block + context->filled, p, take);
    context->filled += take;
    p += take;
    length -= take;
    // Going on with a part-filled block would reset filled to zero below and lose the kept bytes.
    if (context->filled < 64) return;
    compress(context->state, context->block);
    context->filled = 0;
  }
  for (; length >= 64; p += 64, length -= 64) compress(context->state, p);
  memcpy(context->block, p, length);
  context->filled = length;
}

void vorel_sha256_final(vorel_sha256 *context, char *text) {
  // Computed before padding, since the updates below also add to context->length.
  uint64_t bits = context->length * 8;
  unsigned char padding[72] = {0x80};
  // Leaves exactly 8 bytes for the length at a block's end: 3 bytes in use get 53 of padding, 60
  // get 60 and spill into a second block. The most is 64, for 56 in use.
  size_t pad = (context->filled < 56 ? 56 : 120) - context->filled;
  unsigned char length_bytes[8];
  for (int i = 0; i < 8; i++) length_bytes[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  vorel_sha256_update(context, padding, pad);
  vorel_sha256_update(context, length_bytes, 8);
  // Each call writes eight digits and a zero that the next overwrites; the last zero lands at
  // text[64]. The state now includes the padding, so the context needs vorel_sha256_init before
  // reuse.
  for (int i = 0; i < 8; i++) snprintf(text + 8 * i, 9, "%08x", context->state[i]);
}

void vorel_digest_bytes(const void *bytes, size_t length, char *text) {
  vorel_sha256 context;
  vorel_sha256_init(&context);
  vorel_sha256_update(&context, bytes, length);
  vorel_sha256_final(&context, text);
}

bool vorel_digest_file(const char *path, char *text) {
  text[0] = '\0';
  FILE *stream = fopen(path, "rb");
  if (!stream) return false;
  vorel_sha256 context;
  vorel_sha256_init(&context);
  unsigned char chunk[65536];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, stream)) > 0) vorel_sha256_update(&context, chunk, got);
  // fread returns 0 both at the end and on an error; only the stream tells which, so it is asked
  // before fclose.
  bool read_whole = !ferror(stream);
  fclose(stream);
  if (read_whole) vorel_sha256_final(&context, text);
  return read_whole;
}
