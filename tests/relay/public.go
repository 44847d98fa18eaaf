package main

import (
	"bufio"
	"encoding/binary"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"os"
	"sync"
	"syscall"

	"github.com/hashicorp/yamux"
)

var (
	publicTCP      = flag.String("public-tcp", "127.0.0.1:0", "public TCP address of a tcp or http tunnel")
	publicUDP      = flag.String("public-udp", "127.0.0.1:0", "public UDP address of a udp tunnel")
	extraUDPStream = flag.Bool("udp-extra-stream", false, "open a second stream in a udp tunnel")
	udpBatch       = flag.Bool("udp-batch", false, "in a udp tunnel, write the frames of datagrams that arrive while a write is in progress together, in one stream write")
)

func init() { scenarios["public"] = servePublic }

// servePublic plays the relay's public side: every public TCP connection becomes a stream, or
// for a udp tunnel every datagram becomes a frame on one stream. A line "close" on standard
// input closes the session; the relay then exits.
func servePublic(s *yamux.Session) {
	go func() {
		in := bufio.NewScanner(os.Stdin)
		for in.Scan() {
			if in.Text() == "close" {
				s.Close()
			}
		}
	}()
	if requestedProtocol == "udp" {
		go serveUDP(s)
	} else {
		go serveTCP(s)
	}
	<-s.CloseChan()
	fmt.Println("SESSION CLOSED")
}

func serveTCP(s *yamux.Session) {
	ln, err := net.Listen("tcp", *publicTCP)
	if err != nil {
		log.Fatal(err)
	}
	fmt.Printf("PUBLIC tcp %s\n", ln.Addr())
	for {
		public, err := ln.Accept()
		if err != nil {
			return
		}
		stream, err := s.OpenStream()
		if err != nil {
			public.Close()
			return
		}
		go pipe(public.(*net.TCPConn), stream)
	}
}

// pipe carries one public connection over its stream, passing each side's end on as a
// half-close, and closes both once both directions are done; "STREAM DONE id" then says that
// the client's last frame for the stream has been read.
func pipe(public *net.TCPConn, stream *yamux.Stream) {
	var wg sync.WaitGroup
	wg.Add(1)
	go func() {
		defer wg.Done()
		if _, err := io.Copy(stream, public); err != nil {
			stream.Reset() // the public client reset its connection
		} else {
			stream.Close() // FIN: the public client has finished sending
		}
	}()
	_, err := io.Copy(public, stream)
	if err != nil {
		public.SetLinger(0) // the stream was reset: reset the public connection too
		public.Close()
	} else {
		public.CloseWrite()
	}
	wg.Wait()
	public.Close()
	fmt.Printf("STREAM DONE %d\n", stream.StreamID())
}

func serveUDP(s *yamux.Session) {
	pc, err := net.ListenPacket("udp", *publicUDP)
	if err != nil {
		log.Fatal(err)
	}
	growReadBuffer(pc.(*net.UDPConn), 4<<20)
	stream, err := s.OpenStream()
	if err != nil {
		return
	}
	if *extraUDPStream {
		if _, err := s.OpenStream(); err != nil {
			log.Printf("second stream: %v", err)
		}
	}
	fmt.Printf("PUBLIC udp %s\n", pc.LocalAddr())
	var mu sync.Mutex
	peers := map[string]net.Addr{}
	// Each datagram from a public peer becomes a frame under the peer's address text.
	frameOf := func(buf []byte, addr net.Addr) []byte {
		text := addr.String()
		mu.Lock()
		peers[text] = addr
		mu.Unlock()
		frame := append([]byte{byte(len(text))}, text...)
		frame = binary.BigEndian.AppendUint16(frame, uint16(len(buf)))
		return append(frame, buf...)
	}
	if *udpBatch {
		go forwardBatched(pc, stream, frameOf)
	} else {
		go func() {
			buf := make([]byte, 65535)
			for {
				n, addr, err := pc.ReadFrom(buf)
				if err != nil {
					return
				}
				if _, err := stream.Write(frameOf(buf[:n], addr)); err != nil {
					return
				}
			}
		}()
	}
	for {
		var n [1]byte
		if _, err := io.ReadFull(stream, n[:]); err != nil {
			return
		}
		addr := make([]byte, n[0])
		var size [2]byte
		if _, err := io.ReadFull(stream, addr); err != nil {
			return
		}
		if _, err := io.ReadFull(stream, size[:]); err != nil {
			return
		}
		payload := make([]byte, binary.BigEndian.Uint16(size[:]))
		if _, err := io.ReadFull(stream, payload); err != nil {
			return
		}
		mu.Lock()
		peer, ok := peers[string(addr)]
		mu.Unlock()
		if !ok {
			log.Printf("reply for unknown peer %q", addr)
			continue
		}
		pc.WriteTo(payload, peer)
	}
}

// growReadBuffer gives the public socket room for bursts. With the kernel's default (about
// 200 KiB) it dropped a few datagrams in a hundred thousand when peers kept 128 small ones in
// flight on a busy machine: a loss of the relay's, not of the tunnel's. A relay in service sizes
// its buffer too. Beyond the system's limit only a privileged process can go.
func growReadBuffer(pc *net.UDPConn, size int) {
	if raw, err := pc.SyscallConn(); err == nil {
		var forced error
		raw.Control(func(fd uintptr) {
			forced = syscall.SetsockoptInt(int(fd), syscall.SOL_SOCKET, syscall.SO_RCVBUFFORCE, size)
		})
		if forced == nil {
			return
		}
	}
	pc.SetReadBuffer(size)
}

// forwardBatched reads datagrams on one goroutine and writes their frames on another, all the
// frames that are waiting in one stream write.
func forwardBatched(pc net.PacketConn, stream *yamux.Stream, frameOf func([]byte, net.Addr) []byte) {
	frames := make(chan []byte, 4096)
	go func() {
		defer close(frames)
		buf := make([]byte, 65535)
		for {
			n, addr, err := pc.ReadFrom(buf)
			if err != nil {
				return
			}
			frames <- frameOf(buf[:n], addr)
		}
	}()
	for frame := range frames {
		batch := frame
	gather:
		for {
			select {
			case more, ok := <-frames:
				if !ok {
					break gather
				}
				batch = append(batch, more...)
			default:
				break gather
			}
		}
		if _, err := stream.Write(batch); err != nil {
			return
		}
	}
}
