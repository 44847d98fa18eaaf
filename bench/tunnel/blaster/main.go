// Command blaster is the far end of the baseline benchmark: a TLS server that, for each
// connection, either sends N bytes and closes ("send") or reads until EOF ("recv").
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
	cert := flag.String("cert", "", "certificate (PEM)")
	key := flag.String("key", "", "key (PEM)")
	mode := flag.String("mode", "send", "send or recv")
	size := flag.Int64("bytes", 1<<30, "bytes to send per connection")
	flag.Parse()
	pair, err := tls.LoadX509KeyPair(*cert, *key)
	if err != nil {
		log.Fatal(err)
	}
	ln, err := tls.Listen("tcp", "127.0.0.1:0", &tls.Config{Certificates: []tls.Certificate{pair}})
	if err != nil {
		log.Fatal(err)
	}
	fmt.Printf("LISTEN %s\n", ln.Addr())
	os.Stdout.Sync()
	conn, err := ln.Accept()
	if err != nil {
		log.Fatal(err)
	}
	buf := make([]byte, 64*1024)
	if *mode == "send" {
		for left := *size; left > 0; {
			n := int64(len(buf))
			if n > left {
				n = left
			}
			if _, err := conn.Write(buf[:n]); err != nil {
				log.Fatal(err)
			}
			left -= n
		}
		conn.(*tls.Conn).CloseWrite()
		io.Copy(io.Discard, conn)
	} else {
		n, _ := io.Copy(io.Discard, conn)
		fmt.Printf("RECEIVED %d\n", n)
	}
	conn.Close()
}
