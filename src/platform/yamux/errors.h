// Sentinel errors of the yamux layer; compare with base::Is. Errors that end
// a session are reachable from Session::Done().Cause().
#pragma once

#include "base/error.h"

namespace platform::yamux {

const base::Error& InvalidVersion();          // "invalid protocol version"
const base::Error& InvalidMsgType();          // "invalid msg type"
const base::Error& SessionShutdown();         // "session shutdown"
const base::Error& StreamsExhausted();        // "streams exhausted"
const base::Error& DuplicateStream();         // "duplicate stream initiated"
const base::Error& InvalidStreamID();         // "invalid stream ID"
const base::Error& RecvWindowExceeded();      // "recv window exceeded"
const base::Error& Timeout();                 // "i/o deadline reached"
const base::Error& StreamClosed();            // "stream closed"
const base::Error& StreamReset();             // "stream reset"
const base::Error& RemoteGoAway();            // "remote end is not accepting connections"
const base::Error& ConnectionWriteTimeout();  // "connection write timeout"
const base::Error& KeepAliveTimeout();        // "keepalive timeout"
const base::Error& StreamOpenTimeout();       // "stream open timeout"
// The peer ended the session with a go-away carrying an error code.
const base::Error& RemoteProtocolError();  // "remote reported a protocol error"
const base::Error& RemoteInternalError();  // "remote reported an internal error"

}  // namespace platform::yamux
