// Command relay is the test relay: a TLS server that answers the client's authentication
// exchange as a test asks and then, in mux mode, serves the session with the reference yamux
// library in the server role. It prints "LISTEN <address>" once it accepts connections.
package main

import (
	"bufio"
	"crypto/tls"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"os"
	"time"
)

var (
	listenAddr = flag.String("listen", "127.0.0.1:0", "address to listen on")
	certFile   = flag.String("cert", "", "certificate chain (PEM)")
	keyFile    = flag.String("key", "", "private key (PEM)")
	authMode   = flag.String("auth", "ok", "ok: answer -response; close: close without answering; silent: never answer")
	response   = flag.String("response", `{"type":"AuthResponse","payload":{"success":true,"allocated_port":30001}}`+"\n",
		"bytes sent as the auth response, written in one piece")
	record   = flag.String("record", "", "file that receives the request line the client sent")
	after    = flag.String("after", "mux", "after the response: close, hold (read until EOF) or mux")
	once     = flag.Bool("once", true, "serve one client connection, then exit")
	coalesce = flag.Bool("coalesce", false, "send the response in one write with the session's first frame")
	late     = flag.String("late", "", "bytes written on their own, a moment after the response, before the session")
)

// requestedProtocol is the protocol of the client's AuthRequest.
var requestedProtocol string

func main() {
	flag.Parse()
	log.SetFlags(0)
	log.SetPrefix("relay: ")
	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		log.Fatal(err)
	}
	ln, err := tls.Listen("tcp", *listenAddr, &tls.Config{Certificates: []tls.Certificate{cert}})
	if err != nil {
		log.Fatal(err)
	}
	fmt.Printf("LISTEN %s\n", ln.Addr())
	os.Stdout.Sync()
	for {
		conn, err := ln.Accept()
		if err != nil {
			log.Fatal(err)
		}
		if *once {
			serve(conn)
			return
		}
		go serve(conn)
	}
}

// serve runs the exchange on one client connection, then what -after asks for.
func serve(conn net.Conn) {
	defer conn.Close()
	tc := conn.(*tls.Conn)
	if err := tc.Handshake(); err != nil {
		log.Printf("handshake: %v", err)
		return
	}
	// Read the request byte by byte so nothing after its line feed is taken from the session.
	line, err := readLine(conn)
	if *record != "" {
		if werr := os.WriteFile(*record, line, 0o600); werr != nil {
			log.Print(werr)
		}
	}
	if err != nil {
		log.Printf("reading request: %v", err)
		return
	}
	var request struct {
		Payload struct {
			Protocol string `json:"protocol"`
		} `json:"payload"`
	}
	json.Unmarshal(line, &request)
	requestedProtocol = request.Payload.Protocol
	switch *authMode {
	case "close":
		return
	case "silent":
		io.Copy(io.Discard, conn)
		return
	}
	if *coalesce && *after == "mux" {
		serveMux(&prefixedConn{Conn: conn, prefix: []byte(*response)})
		return
	}
	if _, err := conn.Write([]byte(*response)); err != nil {
		log.Printf("writing response: %v", err)
		return
	}
	if *late != "" {
		time.Sleep(300 * time.Millisecond)
		if _, err := conn.Write([]byte(*late)); err != nil {
			log.Printf("writing late bytes: %v", err)
			return
		}
	}
	switch *after {
	case "close":
		time.Sleep(50 * time.Millisecond)
	case "hold":
		io.Copy(io.Discard, conn)
	case "mux":
		serveMux(conn)
	}
}

func readLine(r io.Reader) ([]byte, error) {
	var line []byte
	br := bufio.NewReaderSize(oneByteReader{r}, 16)
	for {
		b, err := br.ReadByte()
		if err != nil {
			return line, err
		}
		line = append(line, b)
		if b == '\n' {
			return line, nil
		}
	}
}

// oneByteReader keeps bufio from reading ahead of the request line.
type oneByteReader struct{ r io.Reader }

func (o oneByteReader) Read(p []byte) (int, error) { return o.r.Read(p[:1]) }

// prefixedConn puts its prefix in front of the first write, so both travel in one TLS record.
type prefixedConn struct {
	net.Conn
	prefix []byte
}

func (c *prefixedConn) Write(p []byte) (int, error) {
	if c.prefix == nil {
		return c.Conn.Write(p)
	}
	joined := append(c.prefix, p...)
	c.prefix = nil
	if _, err := c.Conn.Write(joined); err != nil {
		return 0, err
	}
	return len(p), nil
}
