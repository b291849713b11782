// One yamux stream: an ordered, flow-controlled byte stream in each
// direction inside a session. Reads and writes block; each direction can be
// ended on its own (CloseWrite) before the stream is given up (Close).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace platform::yamux {

namespace internal {
class SessionCore;
struct StreamState;
}  // namespace internal

class Stream {
 public:
  Stream(std::shared_ptr<internal::SessionCore> core, std::shared_ptr<internal::StreamState> state);
  // Closes the stream (see Close) if that has not been done.
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  uint32_t StreamID() const;

  // Blocks until data is available and copies up to buf.size() bytes of it.
  // Returns 0 once the peer has closed its side and everything it sent has
  // been read. Fails with StreamReset(), StreamClosed() after Close, the
  // session's end (buffered data is still delivered first) or ctx's error.
  base::Result<size_t> Read(std::span<char> buf);
  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf);

  // Blocks until all of data has been handed to the connection, never
  // sending more than the peer's window allows. One writer at a time.
  base::Result<size_t> Write(std::string_view data);
  base::Result<size_t> Write(const base::Context& ctx, std::string_view data);

  // Ends this side's direction (the peer reads end of stream); reading goes on.
  base::Error CloseWrite();
  // Gives the stream up: ends this side's direction and discards whatever
  // still arrives until the peer closes too (or the close timeout resets it).
  base::Error Close();
  // Aborts both directions at once; the peer's reads and writes fail.
  base::Error Reset();

 private:
  std::shared_ptr<internal::SessionCore> core_;
  std::shared_ptr<internal::StreamState> state_;
};

}  // namespace platform::yamux
