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

// One builder per AWS API that resource discovery calls; a fetcher takes the
// ones its service needs. A new API gets a member here and its line in
// MakeAPIBuilders.
struct APIBuilders {
  APIBuilder<platform::aws::PrometheusAPI> promAPIBuilder;
  APIBuilder<platform::aws::ElasticsearchAPI> elasticAPIBuilder;
  APIBuilder<platform::aws::AthenaAPI> athenaAPIBuilder;
  APIBuilder<platform::aws::RedshiftAPI> redshiftAPIBuilder;
  APIBuilder<platform::aws::RedshiftServerlessAPI> redshiftServerlessAPIBuilder;
  APIBuilder<platform::aws::TwinMakerAPI> twinMakerAPIBuilder;
  APIBuilder<platform::aws::OpenSearchServerlessAPI> openSearchServerlessAPIBuilder;
  APIBuilder<platform::aws::OAMAPI> oamAPIBuilder;
};

// Every builder, each made by `builder_of(new_client)` from the AWS API
// client's constructor of its client, a function
// std::shared_ptr<API>(const platform::aws::Config&).
template <class BuilderOf>
APIBuilders MakeAPIBuilders(const BuilderOf& builder_of) {
  namespace paws = platform::aws;
  return APIBuilders{
      .promAPIBuilder = builder_of(paws::NewPrometheusClient),
      .elasticAPIBuilder = builder_of(paws::NewElasticsearchClient),
      .athenaAPIBuilder = builder_of(paws::NewAthenaClient),
      .redshiftAPIBuilder = builder_of(paws::NewRedshiftClient),
      .redshiftServerlessAPIBuilder = builder_of(paws::NewRedshiftServerlessClient),
      .twinMakerAPIBuilder = builder_of(paws::NewTwinMakerClient),
      .openSearchServerlessAPIBuilder = builder_of(paws::NewOpenSearchServerlessClient),
      .oamAPIBuilder = builder_of(paws::NewOAMClient),
  };
}

}  // namespace app::client::aws
