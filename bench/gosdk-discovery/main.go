// gosdk-discovery: the reference the discovery benchmark holds the plugin
// against. It makes the same AWS calls as the plugin's resources request for
// Prometheus workspaces, written as a Go program on AWS's SDK for Go would
// write them: the SDK's default configuration and HTTP client, one goroutine
// per region and member account, and in each
//
//	AssumeRole        arn:aws:iam::<account>:role/<role>, through STS in that
//	                  region, with a fresh STS client and credentials cache
//	ListWorkspaces    every page, with the role's credentials
//	DescribeWorkspace every workspace listed, all at once
//
// A failed call is a warning, counted, and ends only the work that needs its
// answer. One JSON line goes to standard output at the end:
//
//	{"calls":N,"workspaces":N,"warnings":N,"wall_ms":X}
//
// calls counts the HTTP requests sent to AWS (retries included), workspaces
// the ones described, wall_ms the time from the first call to the last answer.
// The first warning also goes to standard error.
//
// Credentials, region defaults and AWS_CA_BUNDLE come from the environment and
// the shared files, as the SDK reads them; -endpoint sends every client to
// one base URL instead of AWS's endpoints.
package main

import (
	"context"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"net/url"
	"os"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"github.com/aws/aws-sdk-go-v2/aws"
	"github.com/aws/aws-sdk-go-v2/config"
	"github.com/aws/aws-sdk-go-v2/credentials/stscreds"
	"github.com/aws/aws-sdk-go-v2/service/amp"
	"github.com/aws/aws-sdk-go-v2/service/sts"
	"github.com/aws/smithy-go/middleware"
)

// The plugin's page size for ListWorkspaces (the service's maximum).
const pageSize = 1000

// How long the assumed role's credentials last, as the plugin asks.
const roleDuration = 900 * time.Second

type tally struct {
	calls      atomic.Int64
	workspaces atomic.Int64
	warnings   atomic.Int64
	firstMu    sync.Mutex
	first      string
}

func (t *tally) warn(region, account string, err error) {
	t.warnings.Add(1)
	t.firstMu.Lock()
	defer t.firstMu.Unlock()
	if t.first == "" {
		t.first = fmt.Sprintf("%s in %s: %v", account, region, err)
	}
}

// countCalls counts every request the SDK hands to its HTTP client, retries
// included: it sits last in the deserialize step, which runs once per attempt
// right before the transport. The HTTP client stays the SDK's own.
func countCalls(calls *atomic.Int64) func(*middleware.Stack) error {
	return func(stack *middleware.Stack) error {
		return stack.Deserialize.Add(middleware.DeserializeMiddlewareFunc("CountCalls",
			func(ctx context.Context, in middleware.DeserializeInput,
				next middleware.DeserializeHandler) (middleware.DeserializeOutput,
				middleware.Metadata, error) {
				calls.Add(1)
				return next.HandleDeserialize(ctx, in)
			}), middleware.After)
	}
}

// discover does the work of one region and account.
func discover(ctx context.Context, cfg aws.Config, region, account, role string, t *tally) {
	stsClient := sts.NewFromConfig(cfg, func(o *sts.Options) { o.Region = region })
	arn := "arn:aws:iam::" + account + ":role/" + role
	creds := aws.NewCredentialsCache(stscreds.NewAssumeRoleProvider(stsClient, arn,
		func(o *stscreds.AssumeRoleOptions) {
			o.RoleSessionName = fmt.Sprintf("gosdk-discovery-%d", time.Now().UnixNano())
			o.Duration = roleDuration
		}))
	client := amp.NewFromConfig(cfg, func(o *amp.Options) {
		o.Region = region
		o.Credentials = creds
	})

	var ids []string
	pages := amp.NewListWorkspacesPaginator(client,
		&amp.ListWorkspacesInput{MaxResults: aws.Int32(pageSize)})
	for pages.HasMorePages() {
		page, err := pages.NextPage(ctx)
		if err != nil {
			// A partial listing counts as none, as in the plugin.
			t.warn(region, account, err)
			return
		}
		for _, w := range page.Workspaces {
			ids = append(ids, aws.ToString(w.WorkspaceId))
		}
	}

	var wg sync.WaitGroup
	for _, id := range ids {
		wg.Add(1)
		go func(id string) {
			defer wg.Done()
			_, err := client.DescribeWorkspace(ctx, &amp.DescribeWorkspaceInput{WorkspaceId: &id})
			if err != nil {
				t.warn(region, account, err)
				return
			}
			t.workspaces.Add(1)
		}(id)
	}
	wg.Wait()
}

// errReported is a command-line error already written to standard error.
var errReported = errors.New("reported")

type options struct {
	regions  []string
	accounts []string
	role     string
	endpoint string
}

// list splits a comma-separated flag value; every item must be non-empty.
func list(name, value string) ([]string, error) {
	if value == "" {
		return nil, fmt.Errorf("-%s is required", name)
	}
	items := strings.Split(value, ",")
	for _, item := range items {
		if strings.TrimSpace(item) == "" {
			return nil, fmt.Errorf("-%s %q has an empty item", name, value)
		}
		if item != strings.TrimSpace(item) {
			return nil, fmt.Errorf("-%s %q: %q has spaces around it", name, value, item)
		}
	}
	return items, nil
}

func isAccountID(s string) bool {
	if len(s) != 12 {
		return false
	}
	for _, c := range s {
		if c < '0' || c > '9' {
			return false
		}
	}
	return true
}

func parseArgs(args []string) (options, error) {
	fs := flag.NewFlagSet("gosdk-discovery", flag.ContinueOnError)
	fs.SetOutput(os.Stderr)
	regions := fs.String("regions", "", "comma-separated region codes")
	accounts := fs.String("accounts", "", "comma-separated member account IDs (12 digits)")
	role := fs.String("role", "", "the role to assume in every member account")
	endpoint := fs.String("endpoint", "",
		"base URL of every AWS service (default: AWS's endpoints for each region)")
	if err := fs.Parse(args); err != nil {
		if errors.Is(err, flag.ErrHelp) {
			return options{}, err
		}
		return options{}, errReported // the flag package said what and how
	}
	if fs.NArg() > 0 {
		return options{}, fmt.Errorf("unexpected argument %q", fs.Arg(0))
	}
	var o options
	var err error
	if o.regions, err = list("regions", *regions); err != nil {
		return options{}, err
	}
	if o.accounts, err = list("accounts", *accounts); err != nil {
		return options{}, err
	}
	for _, a := range o.accounts {
		if !isAccountID(a) {
			return options{}, fmt.Errorf("-accounts: %q is not a 12-digit account ID", a)
		}
	}
	if *role == "" {
		return options{}, errors.New("-role is required")
	}
	if strings.ContainsAny(*role, ":/ ") {
		return options{}, fmt.Errorf("-role %q: a role name has no ':', '/' or spaces", *role)
	}
	o.role = *role
	if *endpoint != "" {
		u, err := url.Parse(*endpoint)
		if err != nil || (u.Scheme != "http" && u.Scheme != "https") || u.Host == "" {
			return options{}, fmt.Errorf("-endpoint %q is not an http or https URL", *endpoint)
		}
		o.endpoint = *endpoint
	}
	return o, nil
}

func main() {
	o, err := parseArgs(os.Args[1:])
	if errors.Is(err, flag.ErrHelp) {
		os.Exit(0)
	}
	if errors.Is(err, errReported) {
		os.Exit(2)
	}
	if err != nil {
		fmt.Fprintf(os.Stderr, "gosdk-discovery: %v\n", err)
		os.Exit(2)
	}

	ctx := context.Background()
	cfg, err := config.LoadDefaultConfig(ctx)
	if err != nil {
		fmt.Fprintf(os.Stderr, "gosdk-discovery: cannot load the AWS configuration: %v\n", err)
		os.Exit(1)
	}
	if o.endpoint != "" {
		cfg.EndpointResolverWithOptions = aws.EndpointResolverWithOptionsFunc(
			func(_, region string, _ ...interface{}) (aws.Endpoint, error) {
				return aws.Endpoint{URL: o.endpoint, SigningRegion: region,
					Source: aws.EndpointSourceCustom, HostnameImmutable: true}, nil
			})
	}
	var t tally
	cfg.APIOptions = append(cfg.APIOptions, countCalls(&t.calls))

	start := time.Now()
	var wg sync.WaitGroup
	for _, region := range o.regions {
		for _, account := range o.accounts {
			wg.Add(1)
			go func(region, account string) {
				defer wg.Done()
				discover(ctx, cfg, region, account, o.role, &t)
			}(region, account)
		}
	}
	wg.Wait()
	wall := time.Since(start)

	if t.first != "" {
		fmt.Fprintf(os.Stderr, "gosdk-discovery: %d warnings, the first: %s\n",
			t.warnings.Load(), t.first)
	}
	line, _ := json.Marshal(struct {
		Calls      int64   `json:"calls"`
		Workspaces int64   `json:"workspaces"`
		Warnings   int64   `json:"warnings"`
		WallMS     float64 `json:"wall_ms"`
	}{t.calls.Load(), t.workspaces.Load(), t.warnings.Load(),
		float64(wall.Microseconds()) / 1000})
	fmt.Println(string(line))
}
