#pragma once

// What a parser of settings says when it refuses a text, for tables of cases.

#include <stdexcept>
#include <string>

namespace zv::test {

// The message `parse` raises as std::invalid_argument, or "" when it raises nothing.
template <typename TParse>
std::string RefusalOf(TParse parse) {
  try {
    (void)parse();
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "";
}

}  // namespace zv::test
