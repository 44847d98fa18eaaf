package main

import (
	"flag"
	"log"
	"net"
	"os"
	"sort"
	"strings"

	"github.com/hashicorp/yamux"
)

var (
	scenario   = flag.String("scenario", "public", "what the relay does with the session: "+scenarioNames())
	strayFrame = flag.Bool("stray-frame", false, "send one window update for a stream that was never opened, ahead of the session")
)

// A window update (version 0, type 1, no flags) for stream 9998, which the relay never opens:
// the client answers it with a "frame for missing stream" diagnostic on its standard error.
var strayWindowUpdate = []byte{0, 1, 0, 0, 0, 0, 0x27, 0x0e, 0, 0, 0, 0}

// scenarios maps a name to what the relay does once the session runs. Each file of this
// package registers its own in init. A scenario returns when the relay should end the session.
var scenarios = map[string]func(s *yamux.Session){}

func scenarioNames() string {
	var names []string
	for name := range scenarios {
		names = append(names, name)
	}
	sort.Strings(names)
	return strings.Join(names, ", ")
}

// serveMux serves the multiplexed session in the server role once the exchange has succeeded.
func serveMux(conn net.Conn) {
	if *strayFrame {
		if _, err := conn.Write(strayWindowUpdate); err != nil {
			log.Printf("writing the stray frame: %v", err)
			return
		}
	}
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = os.Stderr
	session, err := yamux.Server(conn, cfg)
	if err != nil {
		log.Printf("yamux: %v", err)
		return
	}
	defer session.Close()
	run, ok := scenarios[*scenario]
	if !ok {
		log.Printf("unknown scenario %q (known: %s)", *scenario, scenarioNames())
		return
	}
	run(session)
}
