/*
 * Reads both open-file limits, copies the hard one over the soft one and writes the pair back.
 */
#include "platform/ProcessLimits.h"

#include <sys/resource.h>

namespace zv {

long RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  return static_cast<long>(limit.rlim_cur);
}

}  // namespace zv
