// A reader that goes away (the host closing the pipe of standard error, a
// peer closing a socket) must not end the process through SIGPIPE.
#pragma once

namespace base {

// Handles SIGPIPE for the whole process with a handler that does nothing, so
// a write to a closed pipe or socket fails with EPIPE instead. A handler
// rather than SIG_IGN: programs the process starts get the default back, as
// they expect. Returns false when the handler could not be installed.
bool HandleBrokenPipes();

// True once HandleBrokenPipes succeeded: a write then needs no guard of its
// own against SIGPIPE.
bool BrokenPipesHandled();

}  // namespace base
