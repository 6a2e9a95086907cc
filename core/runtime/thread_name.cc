/*
 * Sets and reads the calling thread's name through pthreads; a failed set is ignored and a failed
 * read gives an empty string.
 */
#include "core/runtime/thread_name.h"

#include <pthread.h>

namespace quorbelle::runtime {

void name_this_thread(std::string_view name) {
  // The copy supplies the terminating NUL that a string_view may lack.
  const std::string kept(name.substr(0, kThreadNameBytes));
  (void)pthread_setname_np(pthread_self(), kept.c_str());
}

std::string this_thread_name() {
  char name[kThreadNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

}  // namespace quorbelle::runtime
