#pragma once

// The failures of a conversation over the wire that leave the connection
// unusable. TProtocolError is raised here, for bytes that are not what was due
// (an unknown reply code, a length beyond what such a reply may have, a file
// list that does not parse); the client adds its own kinds below
// TConversationError (client/ClientError.h).

#include <stdexcept>

namespace zv {

class TConversationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TProtocolError : public TConversationError {
 public:
  using TConversationError::TConversationError;
};

}  // namespace zv
