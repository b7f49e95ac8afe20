#pragma once

// Limits of the running process.

namespace zv {

// Raises the soft limit of open files to the hard limit, so that one process can
// hold as many client connections as the administrator allows. Returns the new
// soft limit, or -1 when the limits cannot be read or changed.
long RaiseOpenFileLimit();

}  // namespace zv
