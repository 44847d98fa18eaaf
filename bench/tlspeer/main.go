// Command tlspeer is the plain-TLS baseline of the multiplexer benchmark: one TLS connection,
// no multiplexing. In source mode it sends -bytes and closes; in sink mode it reads to EOF,
// prints "RECV <n>" and closes. It prints "LISTEN <address>" once it accepts connections.
package main

import (
	"crypto/tls"
	"flag"
	"fmt"
	"io"
	"log"
	"os"
)

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "address to listen on")
	cert := flag.String("cert", "", "certificate chain (PEM)")
	key := flag.String("key", "", "private key (PEM)")
	mode := flag.String("mode", "source", "source or sink")
	total := flag.Int64("bytes", 1<<30, "bytes to send in source mode")
	chunk := flag.Int("chunk", 64*1024, "write size in source mode")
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
		for left := *total; left > 0; left -= int64(len(buf)) {
			if left < int64(len(buf)) {
				buf = buf[:left]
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
