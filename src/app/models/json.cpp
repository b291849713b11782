/*
 * Writes each record as a JSON object with its keys in a fixed order, and the three discovery
 * responses through one shared template that nests the record writers. Key names and the choice
 * between a missing key, null and an empty value are what clients see, so a change here changes
 * the API. Each Begin call needs its matching End, as nested objects are written straight into the
 * same writer.
 */
#include "app/models/json.h"

namespace app::models {

namespace {

// Keeps absent and empty apart: nullopt gives null, an empty vector gives []. The element type
// selects the WriteJson overload.
template <class T>
void WriteList(base::JsonWriter& w, const std::optional<std::vector<T>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& item : *list) WriteJson(w, item);
  w.EndArray();
}

// A response: its result list under `key`, then its warnings.
template <class T>
void WriteResponse(base::JsonWriter& w, std::string_view key,
                   const std::optional<std::vector<T>>& list, const WarningList& warnings) {
  w.BeginObject();
  w.Key(key);
  WriteList(w, list);
  w.Key("warnings").StringList(warnings);
  w.EndObject();
}

}  // namespace

void WriteJson(base::JsonWriter& w, const Service& s) {
  w.BeginObject();
  w.Key("id").String(s.ID);
  w.Key("name").String(s.Name);
  w.Key("plugin").String(s.Plugin);
  w.Key("isFlat").Bool(s.IsFlat);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Region& r) {
  w.BeginObject();
  w.Key("id").String(r.ID);
  w.Key("name").String(r.Name);
  w.Key("endpoint").String(r.Endpoint);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Account& a) {
  w.BeginObject();
  w.Key("arn").String(a.ARN);
  w.Key("email").String(a.Email);
  w.Key("id").String(a.ID);
  w.Key("name").String(a.Name);
  w.Key("status").String(a.Status);
  w.Key("isMonitoring").Bool(a.IsMonitoring);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Resource& r) {
  w.BeginObject();
  w.Key("id").String(r.ID);
  // An unnamed resource has no "name" key at all, whereas other empty texts, such as the ARN, are
  // written as "".
  if (!r.Name.empty()) w.Key("name").String(r.Name);
  w.Key("endpoint").String(r.Endpoint);
  w.Key("arn").String(r.ARN);
  w.Key("regionId").String(r.RegionID);
  w.Key("accountId").String(r.AccountID);
  // The Athena and Redshift objects are written for every resource, whichever service found it, so
  // readers can reach into them without checking that they exist.
  w.Key("athenaInfo").BeginObject();
  w.Key("catalog").String(r.AthenaInfo.Catalog);
  w.Key("database").String(r.AthenaInfo.Database);
  w.Key("workgroup").String(r.AthenaInfo.Workgroup);
  w.EndObject();
  w.Key("redshiftInfo").BeginObject();
  w.Key("database").String(r.RedshiftInfo.Database);
  w.Key("dbUser").String(r.RedshiftInfo.DBUser);
  w.Key("serverless").Bool(r.RedshiftInfo.UseServerless);
  w.EndObject();
  // When absent, the whole key is left out; it is not written as null.
  if (r.TwinMakerInfo) {
    w.Key("twinMakerInfo").BeginObject();
    w.Key("workspaceId").String(r.TwinMakerInfo->WorkspaceID);
    w.Key("workspaceDescription").String(r.TwinMakerInfo->WorkspaceDescription);
    w.Key("dashboardRole").String(r.TwinMakerInfo->DashboardRole);
    w.EndObject();
  }
  // This object is always there, but its version is optional: version "7.8" gives
  // {"serverless":false,"esVersion":"7.8"}, an empty version gives {"serverless":false}.
  w.Key("openSearchInfo").BeginObject();
  w.Key("serverless").Bool(r.OpenSearchInfo.Serverless);
  if (!r.OpenSearchInfo.ElasticsearchVersion.empty()) {
    w.Key("esVersion").String(r.OpenSearchInfo.ElasticsearchVersion);
  }
  w.EndObject();
  w.Key("cloudwatchInfo").BeginObject();
  w.Key("isMonitoring").Bool(r.CloudwatchInfo.IsMonitoring);
  w.EndObject();
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const AccountsResponse& r) {
  WriteResponse(w, "accounts", r.Accounts, r.Warnings);
}

void WriteJson(base::JsonWriter& w, const RegionsResponse& r) {
  WriteResponse(w, "regions", r.Regions, r.Warnings);
}

void WriteJson(base::JsonWriter& w, const ResourcesResponse& r) {
  WriteResponse(w, "resources", r.Resources, r.Warnings);
}

// Takes a plain vector, so the services answer is a bare array with no warnings beside it, and []
// rather than null when there are none.
void WriteJson(base::JsonWriter& w, const std::vector<Service>& services) {
  w.BeginArray();
  for (const auto& s : services) WriteJson(w, s);
  w.EndArray();
}

}  // namespace app::models
