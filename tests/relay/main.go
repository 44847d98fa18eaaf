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
	"strings"
	"sync"
	"time"
)

var (
	listenAddr = flag.String("listen", "127.0.0.1:0", "addresses to listen on, comma-separated (later :0 = the first's port)")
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
	ln, err := listenAll(strings.Split(*listenAddr, ","), &tls.Config{Certificates: []tls.Certificate{cert}})
	if err != nil {
		log.Fatal(err)
	}
	fmt.Printf("LISTEN %s\n", ln[0].Addr())
	os.Stdout.Sync()
	conns := make(chan net.Conn)
	for _, l := range ln {
		go acceptInto(l, conns)
	}
	var accepted uint64
	for conn := range conns {
		accepted++
		if *once {
			serve(conn, accepted)
			return
		}
		go serve(conn, accepted)
	}
}

// listenAll opens a TLS listener on each address. A name such as "localhost" can stand for
// both 127.0.0.1 and ::1, and programs differ in which one they try: listening on both with
// one port lets a test name the relay without caring how the machine resolves it.
func listenAll(addrs []string, config *tls.Config) ([]net.Listener, error) {
	const attempts = 20 // the first address's port may be taken on a later address
	var err error
	for attempt := 0; attempt < attempts; attempt++ {
		var ln []net.Listener
		port := ""
		for i, addr := range addrs {
			host, p, splitErr := net.SplitHostPort(addr)
			if splitErr != nil {
				return nil, splitErr
			}
			if i > 0 && p == "0" {
				addr = net.JoinHostPort(host, port)
			}
			var l net.Listener
			if l, err = tls.Listen("tcp", addr, config); err != nil {
				break
			}
			if i == 0 {
				_, port, _ = net.SplitHostPort(l.Addr().String())
			}
			ln = append(ln, l)
		}
		if err == nil {
			return ln, nil
		}
		for _, l := range ln {
			l.Close()
		}
		if len(ln) == 0 || !strings.HasSuffix(addrs[0], ":0") {
			return nil, err
		}
	}
	return nil, err
}

// acceptInto hands every connection l accepts to conns; an accept failure ends the relay.
func acceptInto(l net.Listener, conns chan<- net.Conn) {
	for {
		conn, err := l.Accept()
		if err != nil {
			log.Fatal(err)
		}
		conns <- conn
	}
}

// The record is written under recordLock, and only by a connection accepted no earlier than
// the one that wrote it last: a probe that ends late must not overwrite the request of the
// connection that followed it.
var (
	recordLock   sync.Mutex
	recordedConn uint64
)

// writeRecord stores line as the request of connection number seq, unless a later connection
// has stored its own already.
func writeRecord(seq uint64, line []byte) {
	recordLock.Lock()
	defer recordLock.Unlock()
	if seq < recordedConn {
		return
	}
	recordedConn = seq
	if err := os.WriteFile(*record, line, 0o600); err != nil {
		log.Print(err)
	}
}

// serve runs the exchange on client connection number seq, then what -after asks for.
func serve(conn net.Conn, seq uint64) {
	defer conn.Close()
	tc := conn.(*tls.Conn)
	if err := tc.Handshake(); err != nil {
		log.Printf("handshake: %v", err)
		return
	}
	// Read the request byte by byte so nothing after its line feed is taken from the session.
	line, err := readLine(conn)
	if *record != "" {
		writeRecord(seq, line)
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
