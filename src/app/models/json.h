// The exact JSON form of the discovery records, as the resource API writes it.
#pragma once

#include <string>
#include <vector>

#include "app/models/account.h"
#include "app/models/region.h"
#include "app/models/resource.h"
#include "app/models/responses.h"
#include "app/models/service.h"
#include "base/json_writer.h"

namespace app::models {

void WriteJson(base::JsonWriter& w, const Service& s);
void WriteJson(base::JsonWriter& w, const Region& r);
void WriteJson(base::JsonWriter& w, const Account& a);
void WriteJson(base::JsonWriter& w, const Resource& r);
void WriteJson(base::JsonWriter& w, const AccountsResponse& r);
void WriteJson(base::JsonWriter& w, const RegionsResponse& r);
void WriteJson(base::JsonWriter& w, const ResourcesResponse& r);
void WriteJson(base::JsonWriter& w, const std::vector<Service>& services);

// The JSON text of any record above.
template <class T>
std::string ToJson(const T& value) {
  base::JsonWriter w;
  WriteJson(w, value);
  return w.Take();
}

}  // namespace app::models
