/*
 * Holds the service catalogue as one constant table, which callers read through a shared
 * reference.
 */
#include "app/application/services.h"

namespace app::application {

const std::vector<models::Service>& ServiceTable() {
  // Built on the first call, with C++ keeping two threads from building it at once. The rows are
  // positional, so they must follow the field order of models::Service.
  static const std::vector<models::Service> kServices = {
      {"sitewise", "IoT SiteWise", "halvern-iot-sitewise-datasource", true},
      {"timestream", "Timestream", "halvern-timestream-datasource", true},
      {"xray", "X-Ray", "halvern-x-ray-datasource", true},
      {"cloudwatch", "CloudWatch", "cloudwatch", false},
      {"opensearch", "Amazon OpenSearch", "halvern-opensearch-datasource", false},
      {"prometheus", "Amazon Managed Service for Prometheus", "halvern-amazonprometheus-datasource",
       false},
      {"athena", "Athena", "halvern-athena-datasource", false},
      {"redshift", "Redshift", "halvern-redshift-datasource", false},
      {"twinmaker", "TwinMaker", "halvern-iot-twinmaker-datasource", false},
  };
  return kServices;
}

}  // namespace app::application
