#pragma once

// The failures of a conversation with an update server, as the client library
// raises them. Both leave the connection unusable; callers tell them apart only
// to word their message. A "no such file" reply is not one of them: it is an
// answer, and comes back as a value.

#include <stdexcept>

namespace zv {

class TClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server cannot be reached, stopped answering within the time-out, or closed
// the connection while a reply was still due.
class TConnectionError : public TClientError {
 public:
  using TClientError::TClientError;
};

// The server sent bytes that are not the reply that was due: an unknown reply
// code, a length beyond what such a reply may have, or a list that does not parse.
class TProtocolError : public TClientError {
 public:
  using TClientError::TClientError;
};

}  // namespace zv
