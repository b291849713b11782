// Builders of the per-region, per-account AWS service clients that resource
// discovery works through. A builder makes a fresh client on every call;
// nothing is pooled between fetcher calls.
#pragma once

#include <functional>
#include <memory>

#include "app/models/ids.h"
#include "base/error.h"
#include "platform/aws/athena.h"
#include "platform/aws/elasticsearch.h"
#include "platform/aws/oam.h"
#include "platform/aws/opensearchserverless.h"
#include "platform/aws/prometheus.h"
#include "platform/aws/redshift.h"
#include "platform/aws/redshiftserverless.h"
#include "platform/aws/twinmaker.h"

namespace app::client::aws {

template <class API>
using APIBuilder = std::function<base::Result<std::shared_ptr<API>>(
    const models::RegionID& region, const models::AccountID& account)>;

using PromAPIBuilder = APIBuilder<platform::aws::PrometheusAPI>;
using ElasticAPIBuilder = APIBuilder<platform::aws::ElasticsearchAPI>;
using AthenaAPIBuilder = APIBuilder<platform::aws::AthenaAPI>;
using RedshiftAPIBuilder = APIBuilder<platform::aws::RedshiftAPI>;
using RedshiftServerlessAPIBuilder = APIBuilder<platform::aws::RedshiftServerlessAPI>;
using TwinMakerAPIBuilder = APIBuilder<platform::aws::TwinMakerAPI>;
using OpenSearchServerlessAPIBuilder = APIBuilder<platform::aws::OpenSearchServerlessAPI>;
using OAMAPIBuilder = APIBuilder<platform::aws::OAMAPI>;

// One builder per AWS API that resource discovery calls; a fetcher takes the
// ones its service needs.
struct APIBuilders {
  PromAPIBuilder promAPIBuilder;
  ElasticAPIBuilder elasticAPIBuilder;
  AthenaAPIBuilder athenaAPIBuilder;
  RedshiftAPIBuilder redshiftAPIBuilder;
  RedshiftServerlessAPIBuilder redshiftServerlessAPIBuilder;
  TwinMakerAPIBuilder twinMakerAPIBuilder;
  OpenSearchServerlessAPIBuilder openSearchServerlessAPIBuilder;
  OAMAPIBuilder oamAPIBuilder;
};

}  // namespace app::client::aws
