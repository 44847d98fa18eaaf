/*
 * Holds received bytes in a list of chunks that fills at the back and empties at the front. Data
 * enters by copy or as an already filled chunk, and leaves by copy or by moving whole chunks into
 * a LentBytes. Either way drained chunks return to the pool, which keeps the two standard sizes up
 * to a limit. size_ must change together with the chunk list, since it alone answers whether
 * anything is waiting.
 */
#include "pkg/protocol/yamux/recv_buffer.h"

#include <algorithm>
#include <cstring>

namespace protocol::yamux {

namespace {

using ChunkBytes = std::unique_ptr<std::uint8_t[]>;

// The last spare chunk of a shelf, or a new one of size bytes when the shelf is empty.
ChunkBytes takeFrom(std::vector<ChunkBytes>& shelf, std::size_t size) {
  if (shelf.empty()) return ChunkBytes(new std::uint8_t[size]);
  auto chunk = std::move(shelf.back());
  shelf.pop_back();
  return chunk;
}

// Keeps a chunk on a shelf that has room; otherwise the chunk is freed.
void keepOn(std::vector<ChunkBytes>& shelf, std::size_t limit, ChunkBytes chunk) {
  if (shelf.size() < limit) shelf.push_back(std::move(chunk));
}

}  // namespace

std::unique_ptr<std::uint8_t[]> ChunkPool::take() { return takeFrom(spare_, kChunkSize); }

std::unique_ptr<std::uint8_t[]> ChunkPool::takeSmall() { return takeFrom(spareSmall_, kSmallChunkSize); }

// The capacity must be the one the chunk was allocated with, because it alone decides the shelf
// and so the size the next taker relies on.
void ChunkPool::give(std::unique_ptr<std::uint8_t[]> chunk, std::size_t capacity) {
  if (capacity == kChunkSize) keepOn(spare_, kMaxSpare, std::move(chunk));
  if (capacity == kSmallChunkSize) keepOn(spareSmall_, kMaxSpareSmall, std::move(chunk));
}

std::size_t RecvBuffer::capacity() const {
  std::size_t total = 0;
  for (const Chunk& c : chunks_) total += c.capacity;
  return total;
}

void RecvBuffer::append(const std::uint8_t* data, std::size_t n, ChunkPool& pool) {
  while (n > 0) {
    // Free room in the last chunk is used up first, whatever its size; a new chunk is added only
    // when there is none.
    if (chunks_.empty() || chunks_.back().tail == chunks_.back().capacity) {
      Chunk chunk;
      // With no room left, 200 bytes get a small chunk, 1000 bytes one of exactly 1000, and 5000
      // bytes a full one whose rest serves later appends.
      if (n <= ChunkPool::kSmallChunkSize) {
        chunk.capacity = ChunkPool::kSmallChunkSize;
        chunk.data = pool.takeSmall();
      } else if (n < ChunkPool::kChunkSize / 4) {
        chunk.capacity = n;
        chunk.data.reset(new std::uint8_t[chunk.capacity]);
      } else {
        chunk.capacity = ChunkPool::kChunkSize;
        chunk.data = pool.take();
      }
      chunks_.push_back(std::move(chunk));
    }
    Chunk& last = chunks_.back();
    std::size_t room = std::min(n, last.capacity - last.tail);
    std::memcpy(last.data.get() + last.tail, data, room);
    last.tail += room;
    size_ += room;
    data += room;
    n -= room;
  }
}

void RecvBuffer::appendChunk(std::unique_ptr<std::uint8_t[]> chunk, std::size_t n) {
  // The capacity is recorded as kChunkSize, so the chunk must come from take(); a smaller one
  // would let a later append write past its end.
  chunks_.push_back(Chunk{std::move(chunk), ChunkPool::kChunkSize, 0, n});
  size_ += n;
}

std::size_t RecvBuffer::consume(std::span<std::uint8_t> out, ChunkPool& pool) {
  std::size_t done = 0;
  while (done < out.size() && !chunks_.empty()) {
    Chunk& front = chunks_.front();
    std::size_t n = std::min(out.size() - done, front.tail - front.head);
    std::memcpy(out.data() + done, front.data.get() + front.head, n);
    front.head += n;
    done += n;
    if (front.head == front.tail) {
      // Drained chunks go at once: pooled sizes back to the pool, so reuse is cheap.
      release(front, pool);
      chunks_.erase(chunks_.begin());
    }
  }
  size_ -= done;
  return done;
}

std::size_t RecvBuffer::lend(LentBytes& out, std::size_t limit, const std::shared_ptr<ChunkPool>& pool) {
  std::size_t done = 0;
  std::size_t taken = 0;
  // With chunks of 300, 500 and 400 bytes and a limit of 900, the first two are lent, as the third
  // would make 1200. The first goes even when it alone exceeds the limit, so a reader makes
  // progress.
  while (taken < chunks_.size() && (taken == 0 || done + chunks_[taken].tail - chunks_[taken].head <= limit)) {
    done += chunks_[taken].tail - chunks_[taken].head;
    out.add(std::move(chunks_[taken]), pool);
    ++taken;
  }
  chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(taken));
  size_ -= done;
  return done;
}

void RecvBuffer::clear(ChunkPool& pool) {
  for (Chunk& c : chunks_) release(c, pool);
  chunks_.clear();
  size_ = 0;
}

// Leaves an entry without data in the list; the caller has to remove it.
void RecvBuffer::release(Chunk& chunk, ChunkPool& pool) {
  pool.give(std::move(chunk.data), chunk.capacity);
}

}  // namespace protocol::yamux

namespace protocol::yamux {

void LentBytes::add(RecvChunk chunk, const std::shared_ptr<ChunkPool>& pool) {
  if (!pool_) pool_ = pool;
  size_ += chunk.tail - chunk.head;
  // The view points at the heap block, not into the RecvChunk, so it stays valid when the chunk is
  // moved on the next line or the vector grows.
  views_.emplace_back(chunk.data.get() + chunk.head, chunk.tail - chunk.head);
  chunks_.push_back(std::move(chunk));
}

void LentBytes::release() {
  for (RecvChunk& c : chunks_)
    if (pool_) pool_->give(std::move(c.data), c.capacity);
  chunks_.clear();
  views_.clear();
  // Dropped only after the chunks are handed back, since this may be the last reference to the
  // pool. The next add then sets the pool anew.
  pool_.reset();
  size_ = 0;
}

}  // namespace protocol::yamux
