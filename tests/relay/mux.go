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

var scenario = flag.String("scenario", "public", "what the relay does with the session: "+scenarioNames())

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
