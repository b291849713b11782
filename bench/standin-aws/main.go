// standin-aws: a fast stand-in for the few AWS operations that resource
// discovery of Prometheus workspaces calls, for benchmarks. Every answer comes
// after a fixed latency, so the plugin's fan-out, not this server, sets the
// pace. Unlike the fake AWS of the tests it checks no signatures and keeps no
// request log: it must cost far less CPU per call than the plugin it measures.
//
// One HTTP/1.1 server (keep-alive) on loopback answers every service, whether
// the plugin reaches all of them at one address through AWS_ENDPOINT_URL or
// each under its own host name (with -tls-ca-file and -dns, see tls.go and
// dns.go). A call is told apart by its shape, which is unambiguous for these
// three services:
//
//	STS            query protocol, form POST, XML answer: AssumeRole
//	Prometheus     REST-JSON: GET /workspaces, GET /workspaces/{id}
//	Organizations  JSON 1.1 (X-Amz-Target): ListAccountsForParent,
//	               ListOrganizationalUnitsForParent, DescribeOrganization
//
// Under a service's host name (*.amazonaws.com) the Host header must name the
// call's service and, for a regional host, the region it is signed for; a call
// sent to another service's host is answered with an error and counted as one.
//
// The world: a management account (the base credentials' account) and N
// member accounts, all in one organisational unit below the root. Every
// account has the same W workspaces in every region, with the ID
// "ws-<account>-<region>-<n>" and the alias "bench-<n>" (n = 1..W).
//
// The region of a call is read from the credential scope of its
// Authorization header; the account from its access key: the keys that
// AssumeRole hands out carry their account ("ASIA" + 12 digits + "BNCH"),
// every other key is the management account's.
//
// GET /_standin/stats answers the calls served so far, per operation, and the
// peak number of calls in flight, the connections accepted, the TLS
// handshakes (full, resumed, and failed: the client gave up or hung up) and
// the DNS queries by type; it is not counted
// itself. With -stats-socket the same server also listens on a Unix socket, so
// the figures can be read from outside a network namespace.
package main

import (
	"bytes"
	"crypto/tls"
	"encoding/json"
	"flag"
	"fmt"
	"log"
	"net"
	"net/http"
	"os"
	"os/signal"
	"runtime"
	"runtime/debug"
	"runtime/pprof"
	"strconv"
	"strings"
	"sync/atomic"
	"syscall"
	"time"
)

type world struct {
	latency    time.Duration
	management string
	members    []string // in organisation order
	memberSet  map[string]bool
	workspaces int
	unit       string
	root       string
	role       string // the only role name AssumeRole accepts; empty: any
}

const (
	opAssumeRole = iota
	opListWorkspaces
	opDescribeWorkspace
	opListAccountsForParent
	opListOrganizationalUnitsForParent
	opDescribeOrganization
	opUnknown
	opCount
)

var opNames = [opCount]string{
	"AssumeRole", "ListWorkspaces", "DescribeWorkspace", "ListAccountsForParent",
	"ListOrganizationalUnitsForParent", "DescribeOrganization", "unknown",
}

// The endpoint prefix of each operation's service.
var opServices = [opCount]string{"sts", "aps", "aps", "organizations", "organizations",
	"organizations", ""}

// hostServes reports whether a request sent to host may be a call of service
// signed for region: an address or a host outside amazonaws.com always may
// (the plugin then reaches every service through one endpoint URL); a service
// host must name the service, and a regional one the region.
func hostServes(host, service, region string) bool {
	if h, _, err := net.SplitHostPort(host); err == nil {
		host = h
	}
	host = strings.ToLower(host)
	if !strings.HasSuffix(host, ".amazonaws.com") {
		return true
	}
	labels := strings.Split(strings.TrimSuffix(host, ".amazonaws.com"), ".")
	switch len(labels) {
	case 1: // a global endpoint: sts.amazonaws.com
		return labels[0] == service
	case 2:
		return labels[0] == service && labels[1] == region
	}
	return false
}

type server struct {
	w         *world
	calls     [opCount]atomic.Int64
	errors    atomic.Int64
	inFlight  atomic.Int64
	peak      atomic.Int64
	requestID atomic.Int64
	conns     atomic.Int64
	tlsFull   atomic.Int64
	tlsResume atomic.Int64
	tlsFailed atomic.Int64 // handshakes that did not complete
	dns       *dnsServer   // nil without -dns
}

func (s *server) ServeHTTP(rw http.ResponseWriter, r *http.Request) {
	if r.URL.Path == "/_standin/stats" {
		s.stats(rw)
		return
	}
	n := s.inFlight.Add(1)
	for {
		p := s.peak.Load()
		if n <= p || s.peak.CompareAndSwap(p, n) {
			break
		}
	}
	defer s.inFlight.Add(-1)

	op := opUnknown
	var form map[string][]string
	target := r.Header.Get("X-Amz-Target")
	switch {
	case target != "":
		op = orgOperation(target)
	case r.Method == http.MethodPost:
		if err := r.ParseForm(); err == nil && r.PostForm.Get("Action") == "AssumeRole" {
			op = opAssumeRole
			form = r.PostForm
		}
	case r.Method == http.MethodGet && r.URL.Path == "/workspaces":
		op = opListWorkspaces
	case r.Method == http.MethodGet && strings.HasPrefix(r.URL.Path, "/workspaces/"):
		op = opDescribeWorkspace
	}
	s.calls[op].Add(1)
	time.Sleep(s.w.latency)

	id := strconv.FormatInt(s.requestID.Add(1), 10)
	h := rw.Header()
	h.Set("X-Amzn-Requestid", id)
	region, account, ok := s.caller(r)
	if !ok {
		s.errors.Add(1)
		jsonError(rw, 403, "MissingAuthenticationTokenException", "Missing Authentication Token")
		return
	}
	if op != opUnknown && !hostServes(r.Host, opServices[op], region) {
		s.errors.Add(1)
		jsonError(rw, 400, "InvalidHostException", "host "+r.Host+" does not serve "+opNames[op]+
			" in "+region)
		return
	}
	switch op {
	case opAssumeRole:
		s.assumeRole(rw, form, id)
	case opListWorkspaces:
		s.listWorkspaces(rw, r, region, account)
	case opDescribeWorkspace:
		s.describeWorkspace(rw, strings.TrimPrefix(r.URL.Path, "/workspaces/"), region, account)
	case opListAccountsForParent, opListOrganizationalUnitsForParent, opDescribeOrganization:
		s.organizations(rw, r, op, account)
	default:
		s.errors.Add(1)
		jsonError(rw, 400, "UnknownOperationException", "the stand-in does not serve this call")
	}
}

// caller reads region and account from the credential scope.
func (s *server) caller(r *http.Request) (region, account string, ok bool) {
	auth := r.Header.Get("Authorization")
	i := strings.Index(auth, "Credential=")
	if i < 0 {
		return "", "", false
	}
	scope := strings.SplitN(auth[i+len("Credential="):], "/", 5)
	if len(scope) < 4 {
		return "", "", false
	}
	key := scope[0]
	account = s.w.management
	if len(key) == 20 && strings.HasPrefix(key, "ASIA") && strings.HasSuffix(key, "BNCH") {
		account = key[4:16]
	}
	return scope[2], account, true
}

func (s *server) known(account string) bool {
	return account == s.w.management || s.w.memberSet[account]
}

func (s *server) assumeRole(rw http.ResponseWriter, form map[string][]string, id string) {
	arn := first(form["RoleArn"])
	session := first(form["RoleSessionName"])
	// arn:aws:iam::<account>:role/<name>
	parts := strings.SplitN(arn, ":", 6)
	var account, role string
	if len(parts) == 6 && parts[2] == "iam" && strings.HasPrefix(parts[5], "role/") {
		account, role = parts[4], strings.TrimPrefix(parts[5], "role/")
	}
	if !s.known(account) || (s.w.role != "" && role != s.w.role) {
		s.errors.Add(1)
		rw.Header().Set("Content-Type", "text/xml")
		rw.WriteHeader(403)
		fmt.Fprintf(rw, "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code>"+
			"<Message>not authorized to perform sts:AssumeRole on %s</Message></Error>"+
			"<RequestId>%s</RequestId></ErrorResponse>", xmlText(arn), id)
		return
	}
	expires := time.Now().UTC().Add(time.Hour).Format("2006-01-02T15:04:05Z")
	rw.Header().Set("Content-Type", "text/xml")
	fmt.Fprintf(rw, `<AssumeRoleResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">`+
		`<AssumeRoleResult><Credentials><AccessKeyId>ASIA%sBNCH</AccessKeyId>`+
		`<SecretAccessKey>standin/secret/%s</SecretAccessKey>`+
		`<SessionToken>standin-session-%s</SessionToken><Expiration>%s</Expiration></Credentials>`+
		`<AssumedRoleUser><AssumedRoleId>AROASTANDIN%s:%s</AssumedRoleId>`+
		`<Arn>arn:aws:sts::%s:assumed-role/%s/%s</Arn></AssumedRoleUser></AssumeRoleResult>`+
		`<ResponseMetadata><RequestId>%s</RequestId></ResponseMetadata></AssumeRoleResponse>`,
		account, account, account, expires, account, xmlText(session), account, xmlText(role),
		xmlText(session), id)
}

func workspaceID(account, region string, n int) string {
	return "ws-" + account + "-" + region + "-" + strconv.Itoa(n)
}

func (s *server) listWorkspaces(rw http.ResponseWriter, r *http.Request, region, account string) {
	if !s.known(account) {
		s.accessDenied(rw)
		return
	}
	q := r.URL.Query()
	start, _ := strconv.Atoi(q.Get("nextToken"))
	limit, err := strconv.Atoi(q.Get("maxResults"))
	if err != nil || limit <= 0 {
		limit = 100
	}
	end := start + limit
	if end > s.w.workspaces {
		end = s.w.workspaces
	}
	b := make([]byte, 0, 256*(end-start+1))
	b = append(b, `{"workspaces":[`...)
	for n := start + 1; n <= end; n++ {
		if n > start+1 {
			b = append(b, ',')
		}
		id := workspaceID(account, region, n)
		b = append(b, `{"workspaceId":"`...)
		b = append(b, id...)
		b = append(b, `","alias":"bench-`...)
		b = strconv.AppendInt(b, int64(n), 10)
		b = append(b, `","arn":"arn:aws:aps:`...)
		b = append(b, region+":"+account+":workspace/"+id...)
		b = append(b, `","status":{"statusCode":"ACTIVE"},"createdAt":1.7e9}`...)
	}
	b = append(b, ']')
	if end < s.w.workspaces {
		b = append(b, `,"nextToken":"`...)
		b = strconv.AppendInt(b, int64(end), 10)
		b = append(b, '"')
	}
	b = append(b, '}')
	writeJSON(rw, "application/json", b)
}

func (s *server) describeWorkspace(rw http.ResponseWriter, id, region, account string) {
	if !s.known(account) {
		s.accessDenied(rw)
		return
	}
	prefix := "ws-" + account + "-" + region + "-"
	n, err := strconv.Atoi(strings.TrimPrefix(id, prefix))
	if !strings.HasPrefix(id, prefix) || err != nil || n < 1 || n > s.w.workspaces {
		s.errors.Add(1)
		rw.Header().Set("X-Amzn-Errortype", "ResourceNotFoundException")
		jsonError(rw, 404, "", "Workspace "+id+" not found")
		return
	}
	b := make([]byte, 0, 512)
	b = append(b, `{"workspace":{"workspaceId":"`...)
	b = append(b, id...)
	b = append(b, `","alias":"bench-`...)
	b = strconv.AppendInt(b, int64(n), 10)
	b = append(b, `","arn":"arn:aws:aps:`...)
	b = append(b, region+":"+account+":workspace/"+id...)
	b = append(b, `","prometheusEndpoint":"https://aps-workspaces.`...)
	b = append(b, region+".amazonaws.com/workspaces/"+id+"/"...)
	b = append(b, `","status":{"statusCode":"ACTIVE"},"createdAt":1.7e9}}`...)
	writeJSON(rw, "application/json", b)
}

func orgOperation(target string) int {
	switch strings.TrimPrefix(target, "AWSOrganizationsV20161128.") {
	case "ListAccountsForParent":
		return opListAccountsForParent
	case "ListOrganizationalUnitsForParent":
		return opListOrganizationalUnitsForParent
	case "DescribeOrganization":
		return opDescribeOrganization
	}
	return opUnknown
}

func (s *server) organizations(rw http.ResponseWriter, r *http.Request, op int, account string) {
	const contentType = "application/x-amz-json-1.1"
	if account != s.w.management {
		s.errors.Add(1)
		jsonError(rw, 400, "AccessDeniedException",
			"You don't have permissions to access this resource.")
		return
	}
	var in struct {
		ParentId   string
		NextToken  string
		MaxResults int
	}
	if err := json.NewDecoder(r.Body).Decode(&in); err != nil && op != opDescribeOrganization {
		s.errors.Add(1)
		jsonError(rw, 400, "InvalidInputException", "the body is not a JSON object")
		return
	}
	w := s.w
	switch op {
	case opDescribeOrganization:
		writeJSON(rw, contentType, []byte(`{"Organization":{"Id":"o-standin001","Arn":`+
			`"arn:aws:organizations::`+w.management+`:organization/o-standin001",`+
			`"FeatureSet":"ALL","MasterAccountArn":"arn:aws:organizations::`+w.management+
			`:account/o-standin001/`+w.management+`","MasterAccountId":"`+w.management+`"}}`))
	case opListOrganizationalUnitsForParent:
		switch in.ParentId {
		case w.root:
			writeJSON(rw, contentType, []byte(`{"OrganizationalUnits":[{"Id":"`+w.unit+
				`","Arn":"arn:aws:organizations::`+w.management+`:ou/o-standin001/`+w.unit+
				`","Name":"Bench"}]}`))
		case w.unit:
			writeJSON(rw, contentType, []byte(`{"OrganizationalUnits":[]}`))
		default:
			s.parentNotFound(rw)
		}
	case opListAccountsForParent:
		var accounts []string
		switch in.ParentId {
		case w.root:
			accounts = []string{w.management}
		case w.unit:
			accounts = w.members
		default:
			s.parentNotFound(rw)
			return
		}
		start, _ := strconv.Atoi(in.NextToken)
		limit := in.MaxResults
		if limit <= 0 || limit > 20 {
			limit = 20
		}
		if start > len(accounts) {
			start = len(accounts)
		}
		end := start + limit
		if end > len(accounts) {
			end = len(accounts)
		}
		b := append(make([]byte, 0, 256*(end-start+1)), `{"Accounts":[`...)
		for i, a := range accounts[start:end] {
			if i > 0 {
				b = append(b, ',')
			}
			b = append(b, `{"Id":"`+a+`","Arn":"arn:aws:organizations::`+w.management+
				`:account/o-standin001/`+a+`","Email":"bench+`+a+`@example.com","Name":"bench-`+a+
				`","Status":"ACTIVE","JoinedMethod":"CREATED","JoinedTimestamp":1.7e9}`...)
		}
		b = append(b, ']')
		if end < len(accounts) {
			b = append(b, `,"NextToken":"`+strconv.Itoa(end)+`"`...)
		}
		b = append(b, '}')
		writeJSON(rw, contentType, b)
	}
}

func (s *server) parentNotFound(rw http.ResponseWriter) {
	s.errors.Add(1)
	jsonError(rw, 400, "ParentNotFoundException", "We can't find a root or OU with the ParentId "+
		"that you specified.")
}

func (s *server) accessDenied(rw http.ResponseWriter) {
	s.errors.Add(1)
	rw.Header().Set("X-Amzn-Errortype", "AccessDeniedException")
	jsonError(rw, 403, "", "User is not authorized to perform this action")
}

func (s *server) stats(rw http.ResponseWriter) {
	b := []byte(`{"calls":`)
	var total int64
	ops := []byte(`,"operations":{`)
	for i := range s.calls {
		c := s.calls[i].Load()
		total += c
		if i > 0 {
			ops = append(ops, ',')
		}
		ops = append(ops, `"`+opNames[i]+`":`...)
		ops = strconv.AppendInt(ops, c, 10)
	}
	b = strconv.AppendInt(b, total, 10)
	b = append(b, ops...)
	b = append(b, `},"errors":`...)
	b = strconv.AppendInt(b, s.errors.Load(), 10)
	b = append(b, `,"peakInFlight":`...)
	b = strconv.AppendInt(b, s.peak.Load(), 10)
	b = append(b, `,"connections":`...)
	b = strconv.AppendInt(b, s.conns.Load(), 10)
	b = append(b, `,"tlsFull":`...)
	b = strconv.AppendInt(b, s.tlsFull.Load(), 10)
	b = append(b, `,"tlsResumed":`...)
	b = strconv.AppendInt(b, s.tlsResume.Load(), 10)
	b = append(b, `,"tlsFailed":`...)
	b = strconv.AppendInt(b, s.tlsFailed.Load(), 10)
	if s.dns != nil {
		b = append(b, `,"dnsQueries":`...)
		b = s.dns.appendStats(b)
	}
	b = append(b, '}')
	writeJSON(rw, "application/json", b)
}

func writeJSON(rw http.ResponseWriter, contentType string, b []byte) {
	h := rw.Header()
	h.Set("Content-Type", contentType)
	h.Set("Content-Length", strconv.Itoa(len(b)))
	rw.Write(b)
}

// jsonError answers in the JSON services' error form; an empty code leaves
// "__type" out (REST-JSON carries it in X-Amzn-Errortype).
func jsonError(rw http.ResponseWriter, status int, code, message string) {
	b, _ := json.Marshal(struct {
		Type    string `json:"__type,omitempty"`
		Message string `json:"message"`
	}{code, message})
	rw.Header().Set("Content-Type", "application/json")
	rw.WriteHeader(status)
	rw.Write(b)
}

func first(v []string) string {
	if len(v) == 0 {
		return ""
	}
	return v[0]
}

var xmlEscaper = strings.NewReplacer("&", "&amp;", "<", "&lt;", ">", "&gt;")

func xmlText(s string) string { return xmlEscaper.Replace(s) }

type errorLog struct{ s *server }

func (e errorLog) Write(p []byte) (int, error) {
	if bytes.Contains(p, []byte("TLS handshake error")) {
		e.s.tlsFailed.Add(1)
		return len(p), nil
	}
	return os.Stderr.Write(p)
}

func fail(err error) {
	fmt.Fprintf(os.Stderr, "standin-aws: %v\n", err)
	os.Exit(1)
}

// loopback checks that every address of a comma-separated list is a loopback
// address with a port.
func loopback(flagName, list string) []string {
	var addrs []string
	for _, a := range strings.Split(list, ",") {
		host, _, err := net.SplitHostPort(a)
		if ip := net.ParseIP(host); err != nil || ip == nil || !ip.IsLoopback() {
			fmt.Fprintf(os.Stderr, "standin-aws: %s %q is not a loopback address\n", flagName, a)
			os.Exit(2)
		}
		addrs = append(addrs, a)
	}
	return addrs
}

func writeFileAtomically(path, text string) {
	tmp := path + ".tmp"
	if err := os.WriteFile(tmp, []byte(text), 0o644); err != nil {
		fail(err)
	}
	if err := os.Rename(tmp, path); err != nil {
		fail(err)
	}
}

func main() {
	addr := flag.String("addr", "127.0.0.1:0",
		"listen addresses, comma-separated (loopback only); the port file names the first one's port")
	portFile := flag.String("port-file", "", "write the port here once listening (else print it)")
	latency := flag.Duration("latency", 100*time.Millisecond, "delay before every answer")
	members := flag.Int("accounts", 5, "number of member accounts")
	firstMember := flag.Int64("first-account", 500000000001, "ID of the first member account")
	management := flag.String("management-account", "500000000000",
		"the base credentials' account, the organisation's management account")
	workspaces := flag.Int("workspaces", 2, "workspaces per account and region")
	unit := flag.String("unit", "ou-b3n4-aaaaaaaa", "the organisational unit of the members")
	root := flag.String("root", "r-b3n4", "the organisation's root")
	role := flag.String("role", "", "the only role name AssumeRole grants (empty: any)")
	cpuProfile := flag.String("cpuprofile", "", "write a CPU profile here until stopped")
	procs := flag.Int("procs", 1, "threads running Go code at once (GOMAXPROCS)")
	gcPercent := flag.Int("gc-percent", 400, "heap growth that triggers a collection (GOGC)")
	caFile := flag.String("tls-ca-file", "",
		"serve HTTPS with a certificate of a CA made at start, whose PEM is written here")
	tlsRegions := flag.String("tls-regions", "",
		"regions whose service hosts the certificate covers, comma-separated, besides the built-in ones")
	dnsAddr := flag.String("dns", "",
		"also answer DNS on these addresses (UDP and TCP, loopback only, comma-separated)")
	dnsDelay := flag.Duration("dns-delay", 20*time.Millisecond, "delay before every DNS answer")
	statsSocket := flag.String("stats-socket", "", "also serve on this Unix socket")
	flag.Parse()

	// One thread runs all handlers: a wave of calls then costs no wakeups
	// across threads, and the server stays well under one core. Collections
	// are rare; the heap stays small anyway.
	runtime.GOMAXPROCS(*procs)
	debug.SetGCPercent(*gcPercent)

	// Do not outlive whoever started us, even if it was killed.
	syscall.RawSyscall(syscall.SYS_PRCTL, syscall.PR_SET_PDEATHSIG, uintptr(syscall.SIGTERM), 0)

	addrs := loopback("-addr", *addr)
	w := &world{latency: *latency, management: *management, memberSet: map[string]bool{},
		workspaces: *workspaces, unit: *unit, root: *root, role: *role}
	for i := 0; i < *members; i++ {
		id := fmt.Sprintf("%012d", *firstMember+int64(i))
		w.members = append(w.members, id)
		w.memberSet[id] = true
	}
	s := &server{w: w}

	var tlsConfig *tls.Config
	if *caFile != "" {
		regions := append([]string(nil), serviceRegions...)
		if *tlsRegions != "" {
			regions = append(regions, strings.Split(*tlsRegions, ",")...)
		}
		var caPEM []byte
		var err error
		tlsConfig, caPEM, err = newTLSConfig(regions, s)
		if err != nil {
			fail(err)
		}
		writeFileAtomically(*caFile, string(caPEM))
	}
	if *dnsAddr != "" {
		s.dns = &dnsServer{delay: *dnsDelay}
		for _, a := range loopback("-dns", *dnsAddr) {
			if err := s.dns.listen(a); err != nil {
				fail(err)
			}
		}
	}

	var listeners []net.Listener
	for _, a := range addrs {
		ln, err := net.Listen("tcp", a)
		if err != nil {
			fail(err)
		}
		if tlsConfig != nil {
			ln = tls.NewListener(ln, tlsConfig)
		}
		listeners = append(listeners, ln)
	}
	if *statsSocket != "" {
		os.Remove(*statsSocket)
		ln, err := net.Listen("unix", *statsSocket)
		if err != nil {
			fail(err)
		}
		listeners = append(listeners, ln)
	}

	srv := &http.Server{
		Handler: s,
		ConnState: func(c net.Conn, state http.ConnState) {
			if state == http.StateNew && c.LocalAddr().Network() == "tcp" {
				s.conns.Add(1)
			}
		},
		ReadHeaderTimeout: 30 * time.Second,
		IdleTimeout:       120 * time.Second,
		// HTTP/1.1 only, as the plugin speaks it.
		TLSNextProto: map[string]func(*http.Server, *tls.Conn, http.Handler){},
		// A client that gives up on a handshake (its connect timeout) would
		// otherwise print a line each: counted instead, the rest printed.
		ErrorLog: log.New(errorLog{s}, "standin-aws: ", 0),
	}
	if *cpuProfile != "" {
		f, err := os.Create(*cpuProfile)
		if err == nil {
			err = pprof.StartCPUProfile(f)
		}
		if err != nil {
			fail(err)
		}
	}
	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGTERM, syscall.SIGINT)
	go func() {
		<-stop
		pprof.StopCPUProfile()
		if *statsSocket != "" {
			os.Remove(*statsSocket)
		}
		os.Exit(0)
	}()
	served := make(chan error, len(listeners))
	for _, ln := range listeners {
		go func(ln net.Listener) { served <- srv.Serve(ln) }(ln)
	}
	// Every listener is open: the port file says the server is ready.
	port := strconv.Itoa(listeners[0].Addr().(*net.TCPAddr).Port)
	if *portFile != "" {
		writeFileAtomically(*portFile, port+"\n")
	} else {
		fmt.Println(port)
	}
	fail(<-served)
}
