// The kind of call a handler is serving, carried in the per-call context.
#pragma once

#include <string>
#include <string_view>

namespace runtime::backend {

// Wraps the name of a call kind in its own type, so that a plain string is not taken for one by
// accident: the constructor is explicit. A default-constructed value is empty, and equality
// compares the text exactly, including case.
class Endpoint {
 public:
  Endpoint() = default;
  explicit Endpoint(std::string text) : text_(std::move(text)) {}
  bool IsEmpty() const { return text_.empty(); }
  const std::string& String() const { return text_; }
  bool operator==(const Endpoint&) const = default;

 private:
  std::string text_;
};

// `inline` gives the whole program one object per name. Comparison is by text, so an Endpoint
// built elsewhere from "queryData" equals this one.
inline const Endpoint EndpointQueryData{"queryData"};
inline const Endpoint EndpointQueryChunkedData{"queryChunkedData"};
inline const Endpoint EndpointCallResource{"callResource"};
inline const Endpoint EndpointCollectMetrics{"collectMetrics"};
inline const Endpoint EndpointCheckHealth{"checkHealth"};
inline const Endpoint EndpointSubscribeStream{"subscribeStream"};
inline const Endpoint EndpointPublishStream{"publishStream"};
inline const Endpoint EndpointRunStream{"runStream"};
inline const Endpoint EndpointValidateAdmission{"validateAdmission"};
inline const Endpoint EndpointMutateAdmission{"mutateAdmission"};
inline const Endpoint EndpointConvertObjects{"convertObjects"};

}  // namespace runtime::backend
