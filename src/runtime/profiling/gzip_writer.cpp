/*
 * Wraps a zlib deflate stream as a reusable gzip writer. Reset attaches a sink and starts a
 * member, Write compresses into out_, and Emit passes out_ on once it is large enough; Close
 * finishes the stream and sends the rest. After a refusal or stream error ok_ is false and further
 * writes do nothing until the next Reset.
 */
#include "runtime/profiling/gzip_writer.h"

#include <cstdint>

namespace runtime::profiling {
namespace {

constexpr size_t kPiece = 4096;

}  // namespace

GzipWriter::GzipWriter() {
  // windowBits 15 + 16 asks zlib for a gzip header and trailer.
  initialised_ =
      deflateInit2(&zs_, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipWriter::~GzipWriter() {
  if (initialised_) deflateEnd(&zs_);
}

void GzipWriter::Reset(Sink sink) {
  if (initialised_) deflateReset(&zs_);
  sink_ = std::move(sink);
  out_.clear();
  ok_ = initialised_;
}

void GzipWriter::Write(std::string_view data) {
  if (!ok_ || data.empty()) return;
  Deflate(data, Z_NO_FLUSH);
  if (out_.size() > kPiece) Emit(false);
}

void GzipWriter::Close() {
  if (!ok_) return;
  Deflate({}, Z_FINISH);
  Emit(true);
}

void GzipWriter::Deflate(std::string_view data, int flush) {
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs_.avail_in = static_cast<uInt>(data.size());
  unsigned char chunk[16384];
  for (;;) {
    zs_.next_out = chunk;
    zs_.avail_out = sizeof(chunk);
    int rc = deflate(&zs_, flush);
    out_.append(reinterpret_cast<char*>(chunk), sizeof(chunk) - zs_.avail_out);
    if (rc == Z_STREAM_ERROR) {
      ok_ = false;
      return;
    }
    // Finishing loops until zlib reports the end of the stream. Otherwise a completely filled
    // chunk may mean more output is pending, so the loop goes on until one has room left.
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return;
    } else if (zs_.avail_in == 0 && zs_.avail_out != 0) {
      return;
    }
  }
}

void GzipWriter::Emit(bool final) {
  if (out_.empty() || (!final && out_.size() <= kPiece)) return;
  if (sink_ && !sink_(out_)) ok_ = false;
  out_.clear();
}

std::string Gzip(std::string_view data) {
  std::string out;
  GzipWriter w;
  w.Reset([&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  w.Write(data);
  w.Close();
  return out;
}

}  // namespace runtime::profiling
