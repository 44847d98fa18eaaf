package main

import (
	"io"
	"net"
)

// serveMux serves the multiplexed session once the exchange has succeeded.
func serveMux(conn net.Conn) {
	io.Copy(io.Discard, conn)
}
