// Amazon CloudWatch Observability Access Manager: the operation discovery uses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/aws/config.h"

namespace platform::aws {

namespace oam {

// The service's ID: its name in error texts, and the key of its endpoint
// overrides (ServiceEnvKey).
inline constexpr std::string_view kServiceID = "OAM";

struct ListSinksInput {
  std::optional<int32_t> MaxResults{};
  std::optional<std::string> NextToken{};
};

struct ListSinksItem {
  std::string Arn{};
  std::string Id{};
  std::string Name{};
};

struct ListSinksOutput {
  std::vector<ListSinksItem> Items{};
  std::optional<std::string> NextToken{};
};

}  // namespace oam

class OAMAPI {
 public:
  virtual ~OAMAPI() = default;
  virtual base::Result<oam::ListSinksOutput> ListSinks(const base::Context& ctx,
                                                       const oam::ListSinksInput& in) = 0;
};

std::shared_ptr<OAMAPI> NewOAMClient(const Config& cfg);

}  // namespace platform::aws
