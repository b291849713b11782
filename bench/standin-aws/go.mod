module nimbrel/bench/standin-aws

go 1.19
