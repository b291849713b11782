// Command interop_client is the other side of the yamux interoperability
// test: a yamux client session from an independent implementation that
// connects to the server under test on a Unix socket. It opens streams
// concurrently, sends each a payload large enough to need many window
// updates and checks that the echo matches; it then echoes the streams that
// the server opens. It exits with status 0 only when everything matched.
package main

import (
	"bytes"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

func pattern(n int, seed uint32) []byte {
	b := make([]byte, n)
	x := seed*2654435761 + 1
	for i := range b {
		x ^= x << 13
		x ^= x >> 17
		x ^= x << 5
		b[i] = byte(x)
	}
	return b
}

func echoRoundTrip(session *yamux.Session, size int, seed uint32) error {
	stream, err := session.OpenStream()
	if err != nil {
		return fmt.Errorf("open: %v", err)
	}
	payload := pattern(size, seed)
	writeErr := make(chan error, 1)
	go func() {
		_, err := stream.Write(payload)
		writeErr <- err
	}()
	// This library's stream reports end of stream as soon as its buffer runs
	// dry once it has been closed locally, so the echo is read in full before
	// closing; the close then reaches the server as a half-close.
	got := make([]byte, len(payload))
	if _, err := io.ReadFull(stream, got); err != nil {
		return fmt.Errorf("stream %d: read: %v", stream.StreamID(), err)
	}
	if err := <-writeErr; err != nil {
		return fmt.Errorf("stream %d: write: %v", stream.StreamID(), err)
	}
	if !bytes.Equal(got, payload) {
		return fmt.Errorf("stream %d: echo differs", stream.StreamID())
	}
	return stream.Close()
}

func echoAccepted(session *yamux.Session) error {
	stream, err := session.AcceptStream()
	if err != nil {
		return fmt.Errorf("accept: %v", err)
	}
	if stream.StreamID()%2 != 0 {
		return fmt.Errorf("server opened odd stream %d", stream.StreamID())
	}
	data, err := io.ReadAll(stream)
	if err != nil {
		return fmt.Errorf("stream %d: read: %v", stream.StreamID(), err)
	}
	if _, err := stream.Write(data); err != nil {
		return fmt.Errorf("stream %d: write: %v", stream.StreamID(), err)
	}
	return stream.Close()
}

func run() error {
	socket := flag.String("socket", "", "Unix socket of the server under test")
	streams := flag.Int("streams", 8, "streams to open concurrently")
	size := flag.Int("size", 4<<20, "payload bytes per opened stream")
	accept := flag.Int("accept", 4, "streams the server opens, to echo")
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

	if _, err := session.Ping(); err != nil {
		return fmt.Errorf("ping: %v", err)
	}

	var wg sync.WaitGroup
	errs := make(chan error, *streams+*accept)
	for i := 0; i < *streams; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			if err := echoRoundTrip(session, *size+i*1021, uint32(i+1)); err != nil {
				errs <- err
			}
		}(i)
	}
	for i := 0; i < *accept; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			if err := echoAccepted(session); err != nil {
				errs <- err
			}
		}()
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		return err
	}
	// Closing a stream only queues its FIN, and closing the session may cut
	// it off. Frames leave in order, so an answered ping means every FIN sent
	// before it has reached the server.
	if _, err := session.Ping(); err != nil {
		return fmt.Errorf("final ping: %v", err)
	}
	return nil
}

func main() {
	if err := run(); err != nil {
		fmt.Fprintln(os.Stderr, "interop client:", err)
		os.Exit(1)
	}
}
