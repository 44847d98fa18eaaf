package main

// Scenarios for the multiplexer interop tests. Each prints its findings on standard output as
// "KEY value" lines, which the C++ tests compare with what the client saw. Sizes come from
// environment variables so one scenario serves several tests.

import (
	"crypto/sha256"
	"encoding/hex"
	"fmt"
	"io"
	"math/rand"
	"os"
	"strconv"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

func init() {
	scenarios["interop-echo"] = interopEcho
	scenarios["interop-reset"] = interopReset
	scenarios["interop-many"] = interopMany
	scenarios["interop-slow-reader"] = interopSlowReader
	scenarios["interop-slow-writer"] = interopSlowWriter
	scenarios["interop-ping"] = interopPing
	scenarios["bench-download"] = benchDownload
	scenarios["bench-upload"] = benchUpload
	scenarios["bench-streams"] = benchStreams
}

func envInt(name string, def int64) int64 {
	if v, err := strconv.ParseInt(os.Getenv(name), 10, 64); err == nil {
		return v
	}
	return def
}

func say(format string, args ...interface{}) { fmt.Printf(format+"\n", args...) }

// payload returns n bytes of seeded pseudo-random data.
func payload(seed, n int64) []byte {
	b := make([]byte, n)
	rand.New(rand.NewSource(seed)).Read(b)
	return b
}

func hexSum(b []byte) string { s := sha256.Sum256(b); return hex.EncodeToString(s[:]) }

// interopEcho opens one stream, sends INTEROP_BYTES and FIN, and reads the echo to the client's FIN.
// With INTEROP_PIECE set, the bytes go in writes of 1 to INTEROP_PIECE bytes (a frame each).
func interopEcho(s *yamux.Session) {
	data := payload(1, envInt("INTEROP_BYTES", 1<<20))
	piece := envInt("INTEROP_PIECE", 0)
	st, err := s.OpenStream()
	if err != nil {
		say("ERROR open: %v", err)
		return
	}
	say("STREAM %d", st.StreamID())
	say("SENT %s", hexSum(data))
	go func() {
		defer st.Close()
		sizes := rand.New(rand.NewSource(2))
		for rest := data; len(rest) > 0; {
			n := int64(len(rest))
			if piece > 0 && n > piece {
				n = 1 + sizes.Int63n(piece)
			}
			if _, err := st.Write(rest[:n]); err != nil {
				say("ERROR write: %v", err)
				return
			}
			rest = rest[n:]
		}
	}()
	got, err := io.ReadAll(st)
	if err != nil {
		say("ERROR read: %v", err)
	}
	say("RECV %s %d", hexSum(got), len(got))
}

// interopReset sends 1000 bytes, waits for the client's one-byte answer, then resets the stream.
func interopReset(s *yamux.Session) {
	st, err := s.OpenStream()
	if err != nil {
		say("ERROR open: %v", err)
		return
	}
	data := payload(2, 1000)
	say("SENT %s", hexSum(data))
	st.Write(data)
	var b [1]byte
	if _, err := io.ReadFull(st, b[:]); err != nil {
		say("ERROR read: %v", err)
		return
	}
	say("RESET %v", st.Reset())
	// Give the client time to see the reset before the session ends.
	time.Sleep(300 * time.Millisecond)
}

// interopMany opens INTEROP_STREAMS streams at once; each sends its own payload and expects it back.
func interopMany(s *yamux.Session) {
	n := int(envInt("INTEROP_STREAMS", 1000))
	size := envInt("INTEROP_BYTES", 4096)
	var wg sync.WaitGroup
	var mu sync.Mutex
	ok, failed := 0, 0
	for i := 0; i < n; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			data := payload(int64(100+i), size)
			good := false
			defer func() {
				mu.Lock()
				if good {
					ok++
				} else {
					failed++
				}
				mu.Unlock()
			}()
			st, err := s.OpenStream()
			if err != nil {
				say("ERROR open: %v", err)
				return
			}
			go func() { st.Write(data); st.Close() }()
			got, err := io.ReadAll(st)
			good = err == nil && hexSum(got) == hexSum(data)
		}(i)
	}
	wg.Wait()
	say("MANY %d %d", ok, failed)
}

// interopSlowReader sends INTEROP_BYTES as fast as the window allows to a client that reads slowly.
func interopSlowReader(s *yamux.Session) {
	data := payload(3, envInt("INTEROP_BYTES", 64<<20))
	st, err := s.OpenStream()
	if err != nil {
		say("ERROR open: %v", err)
		return
	}
	say("SENT %s", hexSum(data))
	start := time.Now()
	if _, err := st.Write(data); err != nil {
		say("ERROR write: %v", err)
	}
	st.Close()
	say("WRITE_SECONDS %.3f", time.Since(start).Seconds())
	io.Copy(io.Discard, st) // wait for the client's FIN
}

// interopSlowWriter reads what the client sends, slowly (INTEROP_DELAY_US per 16 KiB), until FIN.
func interopSlowWriter(s *yamux.Session) {
	st, err := s.OpenStream()
	if err != nil {
		say("ERROR open: %v", err)
		return
	}
	delay := time.Duration(envInt("INTEROP_DELAY_US", 200)) * time.Microsecond
	h := sha256.New()
	buf := make([]byte, 16*1024)
	total := 0
	for {
		n, err := st.Read(buf)
		h.Write(buf[:n])
		total += n
		if err != nil {
			break
		}
		time.Sleep(delay)
	}
	say("RECV %s %d", hex.EncodeToString(h.Sum(nil)), total)
	st.Close()
}

// interopPing pings the client INTEROP_PINGS times and then keeps the session open for
// INTEROP_HOLD_MS so the client's keepalive pings get answered.
func interopPing(s *yamux.Session) {
	for i := int64(0); i < envInt("INTEROP_PINGS", 3); i++ {
		if _, err := s.Ping(); err != nil {
			say("ERROR ping: %v", err)
			return
		}
	}
	say("PINGS ok")
	time.Sleep(time.Duration(envInt("INTEROP_HOLD_MS", 500)) * time.Millisecond)
}

var sinkBuf = make([]byte, 64*1024)

// benchDownload sends BENCH_BYTES on one stream in BENCH_CHUNK writes.
func benchDownload(s *yamux.Session) {
	st, err := s.OpenStream()
	if err != nil {
		say("ERROR open: %v", err)
		return
	}
	chunk := make([]byte, envInt("BENCH_CHUNK", 64*1024))
	for left := envInt("BENCH_BYTES", 1<<30); left > 0; left -= int64(len(chunk)) {
		if left < int64(len(chunk)) {
			chunk = chunk[:left]
		}
		if _, err := st.Write(chunk); err != nil {
			say("ERROR write: %v", err)
			return
		}
	}
	st.Close()
	io.Copy(io.Discard, st)
}

// benchUpload reads one stream to its FIN.
func benchUpload(s *yamux.Session) {
	st, err := s.OpenStream()
	if err != nil {
		say("ERROR open: %v", err)
		return
	}
	n, _ := io.CopyBuffer(io.Discard, st, sinkBuf)
	say("RECV %d", n)
	st.Close()
}

// benchStreams opens BENCH_STREAMS streams, BENCH_PARALLEL at a time; each sends a small
// request, reads the answer to FIN and closes.
func benchStreams(s *yamux.Session) {
	n := int(envInt("BENCH_STREAMS", 20000))
	parallel := int(envInt("BENCH_PARALLEL", 16))
	req := payload(4, 512)
	var wg sync.WaitGroup
	next := make(chan struct{}, n)
	for i := 0; i < n; i++ {
		next <- struct{}{}
	}
	close(next)
	start := time.Now()
	for p := 0; p < parallel; p++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for range next {
				st, err := s.OpenStream()
				if err != nil {
					say("ERROR open: %v", err)
					return
				}
				st.Write(req)
				io.Copy(io.Discard, st)
				st.Close()
			}
		}()
	}
	wg.Wait()
	say("STREAMS %d %.3f", n, time.Since(start).Seconds())
}
