#pragma once

// What the fuzz targets share: the input as text, and a check that stops the run
// with a message, so that a broken property is reported like a crash.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zv::fuzz {

inline std::string_view InputText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void Check(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

}  // namespace zv::fuzz
