#pragma once

// Whether this build runs under the address or thread sanitizer: their runtime
// keeps freed memory in a quarantine and needs descriptors of its own, so a
// test of memory given back or of a process out of descriptors means nothing
// there.

namespace zv::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace zv::test
