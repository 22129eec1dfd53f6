// File access: stat, open and directory listing on the run-time library, and
// the bounded text helpers.
#include "files.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// ---- examining and opening ----

ZEND_API int virtual_stat(const char *path, struct stat *buf, void ***tsrm_ls) {
  (void)tsrm_ls;
  if (!path || !buf) return -1;
  return stat(path, buf) == 0 ? 0 : -1;
}

ZEND_API FILE *virtual_fopen(const char *path, const char *mode, void ***tsrm_ls) {
  (void)tsrm_ls;
  if (!path || !mode) return NULL;
  return fopen(path, mode);
}

// ---- directory listing ----

// Reading a directory's names one at a time. POSIX opendir/readdir serve
// Linux and mingw-w64, whose run-time library has them too (and lists "."
// and ".." as well); a toolchain without <dirent.h> gets its own branch of
// these three functions (FindFirstFile/FindNextFile) and nothing else changes.
typedef struct _dir_reader {
  DIR *dir;
} dir_reader;

static bool dir_open(dir_reader *reader, const char *dirname) {
  reader->dir = opendir(dirname);
  return reader->dir != NULL;
}

// The next entry, or NULL at the end. It lasts until the next call.
static const struct dirent *dir_next(dir_reader *reader) { return readdir(reader->dir); }

static void dir_close(dir_reader *reader) { closedir(reader->dir); }

// A process-memory entry carrying the name (and what else the platform's
// entry says about it). NULL when out of memory.
static struct dirent *entry_copy(const struct dirent *d) {
  struct dirent *e = (struct dirent *)calloc(1, sizeof(struct dirent));
  if (!e) return NULL;
  e->d_ino = d->d_ino;
#ifdef _DIRENT_HAVE_D_TYPE
  e->d_type = d->d_type;
#endif
  php_strlcpy(e->d_name, d->d_name, sizeof e->d_name);
  return e;
}

static void entries_free(struct dirent **list, int count) {
  for (int i = 0; i < count; i++) free(list[i]);
  free(list);
}

// Appends e to *list (count entries, room for *room), growing it by doubling.
static bool entries_push(struct dirent ***list, int *count, int *room, struct dirent *e) {
  if (*count == *room) {
    int new_room = *room ? *room * 2 : 16;
    struct dirent **grown =
        (struct dirent **)realloc(*list, (size_t)new_room * sizeof(struct dirent *));
    if (!grown) return false;
    *list = grown;
    *room = new_room;
  }
  (*list)[(*count)++] = e;
  return true;
}

ZEND_API int php_scandir(const char *dirname, struct dirent ***namelist,
                         int (*selector)(const struct dirent *),
                         int (*compare)(const struct dirent **, const struct dirent **)) {
  *namelist = NULL;
  dir_reader reader;
  if (!dirname || !dir_open(&reader, dirname)) return -1;

  struct dirent **list = NULL;
  int count = 0, room = 0;
  bool failed = false;
  const struct dirent *d;
  while ((d = dir_next(&reader)) != NULL) {
    if (selector && !selector(d)) continue;
    struct dirent *e = entry_copy(d);
    if (!e || !entries_push(&list, &count, &room, e)) {
      free(e);
      failed = true;
      break;
    }
  }
  dir_close(&reader);

  if (failed) {
    entries_free(list, count);
    return -1;
  }
  // A stable merge sort: an inconsistent comparison cannot make it step
  // outside the array.
  if (compare && count > 1) {
    std::stable_sort(list, list + count, [compare](const struct dirent *a, const struct dirent *b) {
      return compare(&a, &b) < 0;
    });
  }
  *namelist = list;  // NULL when the selector kept nothing
  return count;
}

ZEND_API int php_alphasort(const struct dirent **a, const struct dirent **b) {
  return strcmp((*a)->d_name, (*b)->d_name);
}

// ---- bounded texts ----

ZEND_API int ap_php_vsnprintf(char *buf, size_t len, const char *format, va_list ap) {
  if (len == 0) return 0;
  int n = vsnprintf(buf, len, format, ap);
  // Some run-time libraries return -1 on a cut text and leave it without its
  // zero; end it here in every case.
  buf[len - 1] = '\0';
  if (n < 0) return (int)strlen(buf);
  return (size_t)n >= len ? (int)(len - 1) : n;
}

ZEND_API int ap_php_snprintf(char *buf, size_t len, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = ap_php_vsnprintf(buf, len, format, ap);
  va_end(ap);
  return n;
}

ZEND_API size_t php_strlcpy(char *dst, const char *src, size_t siz) {
  size_t n = strlen(src);
  if (siz > 0) {
    size_t copied = n < siz - 1 ? n : siz - 1;
    memcpy(dst, src, copied);
    dst[copied] = '\0';
  }
  return n;
}
