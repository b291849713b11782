// The host's handshake variables: the protocol versions it offers, the group
// that gets the socket, the multiplexing switch and the client certificate.
// Versions and group IDs are decimal integers (an optional sign, then digits,
// within 64 bits); each is checked against that reading written out here.
//
// Input: one byte choosing the variable, then its value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "runtime/backend/grpcplugin/handshake/auto_mtls.h"
#include "runtime/backend/grpcplugin/handshake/decimal.h"
#include "runtime/backend/grpcplugin/handshake/plugin_socket.h"
#include "runtime/backend/grpcplugin/handshake/serve.h"

namespace {

namespace handshake = runtime::backend::grpcplugin::handshake;

std::optional<int64_t> Decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > (__int128{1} << 63)) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(v);
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string value(reinterpret_cast<const char*>(data + 1), size - 1);
  // Environment values hold no NUL byte.
  if (value.find('\0') != std::string::npos) return 0;
  Check(handshake::ParseDecimal(value) == Decimal(value));

  switch (data[0] % 4) {
    case 0: {  // PLUGIN_PROTOCOL_VERSIONS
      std::string want;
      if (!value.empty()) {
        size_t start = 0;
        for (;;) {
          size_t comma = value.find(',', start);
          std::string piece = value.substr(start, comma - start);
          if (!Decimal(piece))
            want += base::Sprintf("server sent invalid plugin version %q", piece);
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      }
      std::string diagnostics;
      Check(handshake::NegotiateVersion(value, &diagnostics) == handshake::kAppProtocolVersion);
      Check(diagnostics == want);
      break;
    }
    case 1: {  // PLUGIN_UNIX_SOCKET_GROUP, for a socket that is not there
      const std::string path = "/nonexistent-fuzz-dir/plugin1";
      base::Error err = handshake::SetSocketGroup(path, value);
      Check(static_cast<bool>(err));
      if (auto gid = Decimal(value)) {
        bool valid = *gid >= 0 && *gid < static_cast<int64_t>(UINT32_MAX);
        Check(err.Message() ==
              "chown " + path + (valid ? ": no such file or directory" : ": invalid argument"));
      }
      break;
    }
    case 2: {  // PLUGIN_MULTIPLEX_GRPC
      bool want = value == "1" || value == "t" || value == "T" || value == "TRUE" ||
                  value == "true" || value == "True";
      Check(handshake::ParseBoolTrue(value) == want);
      break;
    }
    default: {  // PLUGIN_CLIENT_CERT: what is kept reads back as itself
      std::string certs = handshake::CertificatesOf(value);
      Check(handshake::CertificatesOf(certs) == certs);
      break;
    }
  }
  return 0;
}
