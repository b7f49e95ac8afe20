/*
 * Counts events under a lock and hands the total to one caller per period.
 */
#include "daemon/LogRateLimit.h"

namespace zv {

size_t TLogRateLimit::Count(TClock::time_point now) {
  std::lock_guard guard(Lock);
  ++HeldBack;
  if (LastLine && now - *LastLine < Period) return 0;
  LastLine = now;
  const size_t count = HeldBack;
  HeldBack = 0;
  return count;
}

}  // namespace zv
