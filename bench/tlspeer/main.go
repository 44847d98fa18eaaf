// Command tlspeer is the plain-TLS baseline of the multiplexer benchmark: one TLS connection,
// no multiplexing. In source mode it sends -bytes and closes; in sink mode it reads to EOF,
// prints "RECV <n>" and closes. It prints "LISTEN <address>" once it accepts connections.
//
// -rate and -header make the source feed its peer as the tunnel's relay does, at the rate the
// relay reached and in its write shape: the relay copies a connection onto its stream 32 KiB at
// a time, and its multiplexer writes each frame's 12-byte header on its own, so each such write
// becomes a TLS record (and a TCP segment) of its own.
package main

import (
	"crypto/tls"
	"flag"
	"fmt"
	"io"
	"log"
	"os"
	"runtime"
	"time"
)

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "address to listen on")
	cert := flag.String("cert", "", "certificate chain (PEM)")
	key := flag.String("key", "", "private key (PEM)")
	mode := flag.String("mode", "source", "source or sink")
	total := flag.Int64("bytes", 1<<30, "bytes to send in source mode")
	chunk := flag.Int("chunk", 64*1024, "write size in source mode")
	rate := flag.Float64("rate", 0, "bytes per second in source mode; 0 sends as fast as the peer takes them")
	header := flag.Bool("header", false, "in source mode, a 12-byte write of its own before every chunk")
	flag.Parse()
	pair, err := tls.LoadX509KeyPair(*cert, *key)
	if err != nil {
		log.Fatal(err)
	}
	ln, err := tls.Listen("tcp", *listen, &tls.Config{Certificates: []tls.Certificate{pair}})
	if err != nil {
		log.Fatal(err)
	}
	fmt.Printf("LISTEN %s\n", ln.Addr())
	os.Stdout.Sync()
	conn, err := ln.Accept()
	if err != nil {
		log.Fatal(err)
	}
	defer conn.Close()
	switch *mode {
	case "source":
		buf := make([]byte, *chunk)
		head := make([]byte, 12)
		start := time.Now()
		for left := *total; left > 0; left -= int64(len(buf)) {
			if left < int64(len(buf)) {
				buf = buf[:left]
			}
			if *rate > 0 {
				waitUntil(start.Add(time.Duration(float64(*total-left) / *rate * float64(time.Second))))
			}
			if *header {
				if _, err := conn.Write(head); err != nil {
					log.Fatal(err)
				}
			}
			if _, err := conn.Write(buf); err != nil {
				log.Fatal(err)
			}
		}
	case "sink":
		n, _ := io.CopyBuffer(io.Discard, conn, make([]byte, 64*1024))
		fmt.Printf("RECV %d\n", n)
	}
}

// waitUntil spins until due: a sleep on Go's timers lasts a millisecond or more, while a chunk
// takes some tens of microseconds at the rates measured. Spinning keeps a core busy, as the relay
// that the pacing stands in for keeps one busy with its own work.
func waitUntil(due time.Time) {
	for time.Now().Before(due) {
		runtime.Gosched()
	}
}
