#pragma once

// The failures of a conversation with an update server, as the client library
// raises them: TConnectionError, and TProtocolError for bytes that are not the
// reply that was due. Both leave the connection unusable; callers tell them apart
// only to word their message. A "no such file" reply is not one of them: it is an
// answer, and comes back as a value.

#include "protocol/ProtocolError.h"

namespace zv {

using TClientError = TConversationError;

// The server cannot be reached, stopped answering within the time-out, or closed
// the connection while a reply was still due.
class TConnectionError : public TClientError {
 public:
  using TClientError::TClientError;
};

}  // namespace zv
