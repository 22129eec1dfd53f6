// SHA-256 of the bytes the module loaded, so that operators can tell two
// servers apart by what they serve. The engine of this version has no
// SHA-256 of its own outside an extension that may be left out.
#ifndef VOREL_DIGEST_H
#define VOREL_DIGEST_H

#include <stddef.h>
#include <stdint.h>

// Lower-case hexadecimal SHA-256 text: 64 digits and a zero.
#define VOREL_DIGEST_TEXT_SIZE 65

typedef struct _vorel_sha256 {
  uint32_t state[8];
  uint64_t length;        // bytes taken so far
  unsigned char block[64];
  size_t filled;          // bytes of block in use
} vorel_sha256;

void vorel_sha256_init(vorel_sha256 *context);
void vorel_sha256_update(vorel_sha256 *context, const void *bytes, size_t length);
// Ends the digest and writes its text into text (VOREL_DIGEST_TEXT_SIZE bytes).
void vorel_sha256_final(vorel_sha256 *context, char *text);

// The digest text of length bytes in one call.
void vorel_digest_bytes(const void *bytes, size_t length, char *text);
// The digest text of the file at path, read whole; false when it cannot be
// read, with text left empty.
bool vorel_digest_file(const char *path, char *text);

#endif
