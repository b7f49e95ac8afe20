#pragma once

// Runs a piece of a test as an ordinary user, so that permission bits hold even
// when the tests run as root (as CI does): root reads any file whatever its mode.

#include <functional>
#include <string>

namespace zv::test {

// Runs `body` in a child process under the "nobody" user when this process is root,
// in this process otherwise; returns what `body` returned. Raises if the child fails.
// Call it while the test has no threads of its own running: the child may start
// threads, which a fork taken amid other threads does not allow safely.
std::string RunUnprivileged(const std::function<std::string()>& body);

}  // namespace zv::test
