/* Loaded into the launcher with LD_PRELOAD by power_cut.py: stops the whole process (SIGSTOP)
 * just before a chosen rename, so that the power can be cut at exactly that moment.
 *
 *   STOP_AT_RENAME_FROM  a directory the file leaves or lies below (absolute, as /proc/self/fd
 *                        shows it)
 *   STOP_AT_RENAME_INTO  a directory the file goes to or lies below (same form)
 *   STOP_AT_RENAME_NTH   which matching rename (from 1; default 1)
 *
 * Without STOP_AT_RENAME_FROM every rename goes through unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_long matched;

/* dlsym's answer as a function pointer (ISO C has no cast between the two). */
static void* next_symbol(const char* name) {
  return dlsym(RTLD_NEXT, name);
}

/* The directory `dir` names, as an absolute path; false when it cannot be told. */
static int directory_path(int dir, char* out, size_t size) {
  if (dir == AT_FDCWD) return getcwd(out, size) != NULL;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
  const ssize_t n = readlink(link, out, size - 1);
  if (n < 0) return 0;
  out[n] = '\0';
  return 1;
}

/* The directory part of `dir` joined with `path`'s directories (what the rename's file leaves
 * or enters). */
static int parent_of(int dir, const char* path, char* out, size_t size) {
  int n;
  if (path[0] == '/') {
    n = snprintf(out, size, "%s", path);
  } else {
    char base[PATH_MAX];
    if (!directory_path(dir, base, sizeof base)) return 0;
    n = snprintf(out, size, "%s/%s", base, path);
  }
  if (n < 0 || (size_t)n >= size) return 0;
  char* slash = strrchr(out, '/');
  if (slash == NULL) return 0;
  *slash = '\0';
  return 1;
}

static int below(const char* path, const char* top) {
  const size_t n = strlen(top);
  return strncmp(path, top, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

static void stop_if_chosen(int from_dir, const char* from, int to_dir, const char* to) {
  const char* want_from = getenv("STOP_AT_RENAME_FROM");
  const char* want_into = getenv("STOP_AT_RENAME_INTO");
  if (want_from == NULL || want_into == NULL) return;
  char left[PATH_MAX], entered[PATH_MAX];
  if (!parent_of(from_dir, from, left, sizeof left) ||
      !parent_of(to_dir, to, entered, sizeof entered))
    return;
  if (!below(left, want_from) || !below(entered, want_into)) return;
  const char* nth = getenv("STOP_AT_RENAME_NTH");
  const long chosen = nth ? atol(nth) : 1;
  if (atomic_fetch_add(&matched, 1) + 1 != chosen) return;
  /* Every thread stops with the process; the harness sees state T and cuts the power. */
  kill(getpid(), SIGSTOP);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static int (*real)(int, const char*, int, const char*);
  if (real == NULL) {
    void* found = next_symbol("renameat");
    memcpy(&real, &found, sizeof real);
  }
  stop_if_chosen(from_dir, from, to_dir, to);
  return real(from_dir, from, to_dir, to);
}

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  if (real == NULL) {
    void* found = next_symbol("rename");
    memcpy(&real, &found, sizeof real);
  }
  stop_if_chosen(AT_FDCWD, from, AT_FDCWD, to);
  return real(from, to);
}
