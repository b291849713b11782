// The host's half of automatic mutual TLS: a throw-away client certificate
// to hand to the plugin, and the plugin's announced server certificate as a
// trust root.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace plugin_host {

struct ClientIdentity {
  std::string cert_pem;
  std::string key_pem;
};

// A new P-256 key and a self-signed certificate for "localhost", valid for a
// day, usable for client authentication.
base::Result<ClientIdentity> GenerateClientIdentity();

// The announcement's certificate field (DER in unpadded standard base64) as PEM.
base::Result<std::string> ServerCertPem(std::string_view field);

}  // namespace plugin_host
