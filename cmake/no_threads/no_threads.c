/* Preloaded under the release tree's run of the C++ tests that ThreadSanitizer
 * skips (TSAN_SKIP in tolmark_library): the tree that checks races builds only
 * the binaries that start threads, so a binary listed as starting none fails
 * here on its first thread instead of going unwatched. */
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
  (void)thread;
  (void)attr;
  (void)start;
  (void)arg;
  static const char msg[] =
      "\nthis test binary started a thread, which ThreadSanitizer would never watch: the TSan tree does not "
      "build it. Drop TSAN_SKIP from its layer's tolmark_library line (a fuzz replay: build fuzz/ in the TSan "
      "tree, CMakeLists.txt).\n";
  ssize_t ignored = write(2, msg, sizeof msg - 1);
  (void)ignored;
  abort();
}
