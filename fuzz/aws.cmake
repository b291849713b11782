# Parsers of AWS answers, reached through the service clients with an
# in-memory transport that answers with the fuzzer's bytes.
nimbrel_fuzzer(NAME aws_json_fuzz SOURCES aws_json_fuzz.cpp LIBS platform_aws)
nimbrel_fuzzer(NAME aws_restjson_fuzz SOURCES aws_restjson_fuzz.cpp LIBS platform_aws)
nimbrel_fuzzer(NAME aws_xml_fuzz SOURCES aws_xml_fuzz.cpp LIBS platform_aws)
nimbrel_fuzzer(NAME aws_shared_config_fuzz SOURCES aws_shared_config_fuzz.cpp LIBS platform_aws)
# Credentials from outside the process: what a credential_process prints, the
# container and instance metadata endpoints' answers, and STS answers as the
# role providers read them.
nimbrel_fuzzer(NAME aws_process_credentials_fuzz SOURCES aws_process_credentials_fuzz.cpp
  LIBS platform_aws)
nimbrel_fuzzer(NAME aws_endpoint_credentials_fuzz SOURCES aws_endpoint_credentials_fuzz.cpp
  LIBS platform_aws)
nimbrel_fuzzer(NAME aws_sts_fuzz SOURCES aws_sts_fuzz.cpp LIBS platform_aws)
