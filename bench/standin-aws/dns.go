package main

// A DNS stand-in: every A query is answered with 127.0.0.1 and every AAAA
// query with ::1 (TTL 60 s), any other type with no records, each after a
// fixed delay and without waiting for the queries before it, as a resolver
// across a network would. It serves UDP and TCP and counts queries by type.

import (
	"encoding/binary"
	"io"
	"net"
	"strconv"
	"sync/atomic"
	"time"
)

const (
	dnsTypeA    = 1
	dnsTypeAAAA = 28
	dnsClassIN  = 1
	dnsTTL      = 60
)

type dnsServer struct {
	delay     time.Duration
	a, aaaa   atomic.Int64
	other     atomic.Int64
	malformed atomic.Int64
}

func (d *dnsServer) listen(addr string) error {
	pc, err := net.ListenPacket("udp", addr)
	if err != nil {
		return err
	}
	ln, err := net.Listen("tcp", addr)
	if err != nil {
		pc.Close()
		return err
	}
	go d.serveUDP(pc)
	go d.serveTCP(ln)
	return nil
}

func (d *dnsServer) serveUDP(pc net.PacketConn) {
	for {
		buf := make([]byte, 1500)
		n, from, err := pc.ReadFrom(buf)
		if err != nil {
			return
		}
		go func() {
			if answer := d.answer(buf[:n]); answer != nil {
				time.Sleep(d.delay)
				pc.WriteTo(answer, from)
			}
		}()
	}
}

func (d *dnsServer) serveTCP(ln net.Listener) {
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		go func() {
			defer c.Close()
			for {
				var size [2]byte
				if _, err := io.ReadFull(c, size[:]); err != nil {
					return
				}
				query := make([]byte, binary.BigEndian.Uint16(size[:]))
				if _, err := io.ReadFull(c, query); err != nil {
					return
				}
				answer := d.answer(query)
				if answer == nil {
					return
				}
				time.Sleep(d.delay)
				out := binary.BigEndian.AppendUint16(make([]byte, 0, 2+len(answer)), uint16(len(answer)))
				if _, err := c.Write(append(out, answer...)); err != nil {
					return
				}
			}
		}()
	}
}

// answer builds the response to one query message, or nil for one that is
// not a standard query with one question (it is dropped, and counted).
func (d *dnsServer) answer(q []byte) []byte {
	if len(q) < 12 || q[2]&0x80 != 0 || (q[2]>>3)&0x0f != 0 ||
		binary.BigEndian.Uint16(q[4:6]) != 1 {
		d.malformed.Add(1)
		return nil
	}
	// The question: labels up to the root label, then type and class.
	end := 12
	for {
		if end >= len(q) || q[end]&0xc0 != 0 {
			d.malformed.Add(1)
			return nil
		}
		if q[end] == 0 {
			end++
			break
		}
		end += 1 + int(q[end])
	}
	if end+4 > len(q) {
		d.malformed.Add(1)
		return nil
	}
	qtype := binary.BigEndian.Uint16(q[end : end+2])
	qclass := binary.BigEndian.Uint16(q[end+2 : end+4])
	question := q[12 : end+4]

	var rdata []byte
	switch {
	case qtype == dnsTypeA:
		d.a.Add(1)
		rdata = net.IPv4(127, 0, 0, 1).To4()
	case qtype == dnsTypeAAAA:
		d.aaaa.Add(1)
		rdata = net.IPv6loopback
	default:
		d.other.Add(1)
	}
	if qclass != dnsClassIN {
		rdata = nil
	}

	out := make([]byte, 12, 12+len(question)+16+len(rdata))
	copy(out[0:2], q[0:2])               // ID
	out[2] = 0x80 | 0x04 | (q[2] & 0x01) // QR, AA, RD as asked
	out[3] = 0x80                        // RA, NOERROR
	binary.BigEndian.PutUint16(out[4:6], 1)
	if rdata != nil {
		binary.BigEndian.PutUint16(out[6:8], 1)
	}
	out = append(out, question...)
	if rdata != nil {
		out = append(out, 0xc0, 12) // the name: a pointer to the question's
		out = binary.BigEndian.AppendUint16(out, qtype)
		out = binary.BigEndian.AppendUint16(out, dnsClassIN)
		out = binary.BigEndian.AppendUint32(out, dnsTTL)
		out = binary.BigEndian.AppendUint16(out, uint16(len(rdata)))
		out = append(out, rdata...)
	}
	return out
}

func (d *dnsServer) appendStats(b []byte) []byte {
	a, aaaa, other := d.a.Load(), d.aaaa.Load(), d.other.Load()
	b = append(b, `{"total":`...)
	b = strconv.AppendInt(b, a+aaaa+other, 10)
	b = append(b, `,"A":`...)
	b = strconv.AppendInt(b, a, 10)
	b = append(b, `,"AAAA":`...)
	b = strconv.AppendInt(b, aaaa, 10)
	b = append(b, `,"other":`...)
	b = strconv.AppendInt(b, other, 10)
	b = append(b, `,"malformed":`...)
	b = strconv.AppendInt(b, d.malformed.Load(), 10)
	return append(b, '}')
}
