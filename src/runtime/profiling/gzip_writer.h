// A gzip stream at the fastest level that hands its output to a sink in
// pieces of more than 4096 bytes (the last piece may be smaller). One object
// is kept per profiler and reset for each response.
#pragma once

#include <zlib.h>

#include <functional>
#include <string>
#include <string_view>

namespace runtime::profiling {

class GzipWriter {
 public:
  // Receives compressed bytes; returns false when the destination failed,
  // after which further output is dropped.
  using Sink = std::function<bool(std::string_view)>;

  GzipWriter();
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Starts a new gzip member writing to `sink`.
  void Reset(Sink sink);
  void Write(std::string_view data);
  // Ends the member and flushes everything to the sink.
  void Close();

  // False once the sink refused a piece.
  bool ok() const { return ok_; }

 private:
  void Deflate(std::string_view data, int flush);
  void Emit(bool final);

  z_stream zs_{};
  bool initialised_ = false;
  Sink sink_;
  std::string out_;
  bool ok_ = true;
};

// Compresses `data` into one gzip member; for tests and small bodies.
std::string Gzip(std::string_view data);

}  // namespace runtime::profiling
