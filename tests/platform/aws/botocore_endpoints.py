"""Resolves endpoints with botocore's endpoint rule sets, for agreement tests.

Reads a JSON list of cases from the file named by the first argument:
  {"service": botocore model name, "region", "fips", "dualstack",
   "stsGlobal": bool (STS only: sts_regional_endpoints = legacy)}
and prints one JSON list, in order, of {"url", "signingRegion"} or
{"error": text}.
"""
import json
import sys

from botocore.endpoint_provider import EndpointProvider
from botocore.loaders import create_loader


def main(path):
    loader = create_loader()
    partitions = loader.load_data("partitions")
    providers = {}
    out = []
    with open(path) as f:
        cases = json.load(f)
    for c in cases:
        service = c["service"]
        if service not in providers:
            providers[service] = EndpointProvider(
                loader.load_service_model(service, "endpoint-rule-set-1"), partitions)
        params = {"Region": c["region"], "UseFIPS": c["fips"], "UseDualStack": c["dualstack"]}
        if service == "sts":
            params["UseGlobalEndpoint"] = c.get("stsGlobal", False)
        try:
            ep = providers[service].resolve_endpoint(**params)
        except Exception as e:  # the rule set's error rules
            out.append({"error": str(e)})
            continue
        schemes = ep.properties.get("authSchemes") or [{}]
        out.append({"url": ep.url, "signingRegion": schemes[0].get("signingRegion", c["region"])})
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1])
