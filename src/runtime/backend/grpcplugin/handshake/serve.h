// The plugin-serving entry and the process-plugin layer: checks the host's
// cookie, negotiates the protocol version, opens the socket, announces it on
// standard output, registers the housekeeping services and the plugin set,
// and serves until the host ends the plugin.
#pragma once

#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "runtime/backend/grpcplugin/serve_opts.h"

namespace runtime::backend::grpcplugin::handshake {

inline constexpr int kCoreProtocolVersion = 1;
inline constexpr int kAppProtocolVersion = 2;
inline constexpr char kMagicCookieKey[] = "halvern_plugin_type";
inline constexpr char kMagicCookieValue[] = "datasource";

// Builds the plugin set, serves it, and returns once serving has ended.
// Failures are logged, not returned; a missing cookie or unusable pipes end
// the process with status 1.
base::Error Serve(const PluginServeOpts& opts);

// The version both sides name, or our own lowest. Pieces of the host's list
// that are not numbers are reported on `diagnostics` (standard error) and
// skipped.
int NegotiateVersion(const std::string& host_versions, std::string* diagnostics);

// The announcement line, with its newline.
std::string AnnouncementLine(int app_version, const std::string& network,
                             const std::string& address, const std::string& cert_b64,
                             bool multiplex_field);

// Points the process's standard output and standard error at `out_fd` and
// `err_fd`, unbuffered; the caller keeps its descriptors.
void RedirectOutput(int out_fd, int err_fd);

// True for "1", "t", "T", "TRUE", "true", "True".
bool ParseBoolTrue(const std::string& text);

}  // namespace runtime::backend::grpcplugin::handshake
