// Command health_client checks a gRPC server that is reached through yamux
// streams, the way a host reaches a plugin that multiplexes its connection:
// it runs a yamux client session on a Unix socket, carries one gRPC
// connection per stream it opens, and asks the standard health service for
// the given services. It prints one "service=STATUS" line per check and
// exits with status 0 when every check answered SERVING.
package main

import (
	"context"
	"flag"
	"fmt"
	"net"
	"os"
	"strings"
	"time"

	"github.com/hashicorp/yamux"
	"google.golang.org/grpc"
	healthpb "google.golang.org/grpc/health/grpc_health_v1"
)

func run() error {
	socket := flag.String("socket", "", "Unix socket of the server under test")
	services := flag.String("services", ",plugin", "comma-separated services to check")
	conns := flag.Int("conns", 2, "gRPC connections, each on a stream of its own")
	flag.Parse()

	conn, err := net.DialTimeout("unix", *socket, 10*time.Second)
	if err != nil {
		return err
	}
	config := yamux.DefaultConfig()
	config.LogOutput = os.Stderr
	session, err := yamux.Client(conn, config)
	if err != nil {
		return err
	}
	defer session.Close()

	ctx, cancel := context.WithTimeout(context.Background(), 30*time.Second)
	defer cancel()
	failed := false
	for i := 0; i < *conns; i++ {
		cc, err := grpc.DialContext(ctx, "yamux", grpc.WithInsecure(), grpc.WithBlock(),
			grpc.WithContextDialer(func(context.Context, string) (net.Conn, error) {
				return session.Open()
			}))
		if err != nil {
			return fmt.Errorf("dial: %v", err)
		}
		client := healthpb.NewHealthClient(cc)
		for _, service := range strings.Split(*services, ",") {
			resp, err := client.Check(ctx, &healthpb.HealthCheckRequest{Service: service})
			if err != nil {
				fmt.Printf("%s=error: %v\n", service, err)
				failed = true
				continue
			}
			fmt.Printf("%s=%s\n", service, resp.GetStatus())
			if resp.GetStatus() != healthpb.HealthCheckResponse_SERVING {
				failed = true
			}
		}
		cc.Close()
	}
	if failed {
		return fmt.Errorf("not every service is serving")
	}
	return nil
}

func main() {
	if err := run(); err != nil {
		fmt.Fprintln(os.Stderr, "health client:", err)
		os.Exit(1)
	}
}
