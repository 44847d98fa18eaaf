// A stream's receive buffer: data the relay sent and the application has not read yet. It holds
// only chunks for the bytes actually waiting, so an idle stream owns no buffer memory at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/buffer.hpp>

namespace protocol::yamux {

// Spare chunks shared by the streams of one session, so a bulk transfer does not allocate and
// free for every frame, nor a request for its small piece. The pool keeps a bounded number of
// full-size and of small chunks.
class ChunkPool {
 public:
  static constexpr std::size_t kChunkSize = 16 * 1024;
  static constexpr std::size_t kSmallChunkSize = 256;
  static constexpr std::size_t kMaxSpare = 32;
  static constexpr std::size_t kMaxSpareSmall = 64;

  // A chunk of kChunkSize bytes.
  std::unique_ptr<std::uint8_t[]> take();
  // A chunk of kSmallChunkSize bytes.
  std::unique_ptr<std::uint8_t[]> takeSmall();
  // Keeps a chunk of either pooled size for reuse; other chunks are freed.
  void give(std::unique_ptr<std::uint8_t[]> chunk, std::size_t capacity);
  std::size_t spare() const { return spare_.size(); }

 private:
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
  std::vector<std::unique_ptr<std::uint8_t[]>> spareSmall_;
};

// One piece of received data: bytes [head, tail) of data, which holds capacity bytes.
struct RecvChunk {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t capacity = 0;
  std::size_t head = 0;
  std::size_t tail = 0;
};

// Received bytes a stream lends to its reader instead of copying them out. The chunks have left
// the stream's receive buffer and belong to this object until it releases them, so nothing the
// stream or the session does afterwards (a reset, the end of the session, their destruction)
// can touch them; pooled chunks go back to the session's pool, which lives as long as needed.
class LentBytes {
 public:
  LentBytes() = default;
  LentBytes(const LentBytes&) = delete;
  LentBytes& operator=(const LentBytes&) = delete;
  ~LentBytes() { release(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The bytes, in order, as buffers for one gathering write.
  const std::vector<boost::asio::const_buffer>& buffers() const { return views_; }
  // Gives the chunks back; the object can then be lent into again, without allocating.
  void release();

  // Takes a chunk at the end (used by the receive buffer).
  void add(RecvChunk chunk, const std::shared_ptr<ChunkPool>& pool);

 private:
  std::vector<RecvChunk> chunks_;
  std::vector<boost::asio::const_buffer> views_;  // one per chunk
  std::shared_ptr<ChunkPool> pool_;
  std::size_t size_ = 0;
};

class RecvBuffer {
 public:
  // Bytes waiting to be read.
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bytes of memory the buffer holds (for tests of the memory bound).
  std::size_t capacity() const;

  // Copies bytes in at the end. Small pieces (a request line, a datagram) get a small pooled
  // chunk or one their own size rather than a full 16 KiB one.
  void append(const std::uint8_t* data, std::size_t n, ChunkPool& pool);
  // Takes a pool chunk whose first n bytes were filled (the receiver reads large payloads
  // straight into detached chunks, so the reader never sees a chunk being filled).
  void appendChunk(std::unique_ptr<std::uint8_t[]> chunk, std::size_t n);
  // Moves up to out.size() bytes from the front into out; returns how many.
  std::size_t consume(std::span<std::uint8_t> out, ChunkPool& pool);
  // Hands whole chunks from the front to out, at least one and no more once limit bytes are
  // reached (a chunk holds at most ChunkPool::kChunkSize); returns the bytes lent.
  std::size_t lend(LentBytes& out, std::size_t limit, const std::shared_ptr<ChunkPool>& pool);
  // Drops everything, returning chunks to the pool.
  void clear(ChunkPool& pool);

 private:
  using Chunk = RecvChunk;
  void release(Chunk& chunk, ChunkPool& pool);

  std::vector<Chunk> chunks_;  // a deque would allocate even when empty
  std::size_t size_ = 0;
};

}  // namespace protocol::yamux
