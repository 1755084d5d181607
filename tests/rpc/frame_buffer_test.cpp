// Outbound frame buffers a connection has sent serve the next batch made on
// the same thread, so a link's writer does not allocate (and fault in) a fresh
// batch for every write.
#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/frame.h"

namespace vorn::rpc {
namespace {

FrameBytes sent_batch(std::size_t bytes) {
  FrameBytes b = take_frame_buffer();
  b.resize(bytes, 0xab);
  return b;
}

TEST(FrameBuffers, ASentBatchServesTheNextOneOnItsThreadEmptied) {
  while (take_frame_buffer().capacity() != 0) {
  }  // whatever earlier tests left on this thread
  FrameBytes first = sent_batch(64u << 10);
  const std::uint8_t* room = first.data();
  give_back_frame_buffer(std::move(first));

  std::size_t other_thread_room = 1;
  std::thread([&] { other_thread_room = take_frame_buffer().capacity(); }).join();
  EXPECT_EQ(other_thread_room, 0u) << "a buffer went to a thread that never sent it";

  FrameBytes next = take_frame_buffer();
  EXPECT_EQ(next.data(), room) << "the next batch did not reuse the sent one";
  EXPECT_TRUE(next.empty());
  EXPECT_GE(next.capacity(), 64u << 10);
  EXPECT_EQ(take_frame_buffer().capacity(), 0u) << "one buffer given back was handed out twice";
}

// A writer sizes its batch and then writes every byte of it: growing into the
// room of a sent batch must not write that room first (a 64 KiB fill per
// write), so its old bytes are still there when the writer comes to them.
TEST(FrameBuffers, GrowingIntoTheRoomOfASentBatchWritesNothing) {
  while (take_frame_buffer().capacity() != 0) {
  }
  constexpr std::size_t kRoom = 64u << 10;
  give_back_frame_buffer(sent_batch(kRoom));
  FrameBytes next = take_frame_buffer();
  ASSERT_GE(next.capacity(), kRoom);
  ASSERT_TRUE(next.empty());
  next.resize(kRoom);
  EXPECT_EQ(std::count(next.begin(), next.end(), std::uint8_t{0xab}), static_cast<std::ptrdiff_t>(kRoom))
      << "the buffer was filled as it grew";
  // Growth with a value still writes it.
  next.resize(kRoom / 2);
  next.resize(kRoom, 0x11);
  EXPECT_EQ(next[kRoom - 1], 0x11);
}

// A batch that outgrows its room keeps every byte written so far, in place
// and in order, and its size; asking for no more room than it has moves nothing.
TEST(FrameBuffers, MoreRoomKeepsTheBytesWrittenSoFar) {
  struct Case {
    const char* label;
    std::size_t written;
    std::size_t room;   // before
    std::size_t asked;
  };
  const Case cases[] = {
      {"empty, grown", 0, 0, 4096},
      {"a few frames, grown", 1000, 1024, 64u << 10},
      {"one byte short of the room asked", 4095, 4096, 4097},
      {"room enough already", 3000, 8192, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FrameBytes b;
    b.reserve(c.room);
    for (std::size_t i = 0; i < c.written; ++i) b.push_back(static_cast<std::uint8_t>(i * 7 + 3));
    const std::size_t room_before = b.capacity();
    const std::uint8_t* at = b.data();
    reserve_frame_bytes(b, c.asked);
    EXPECT_GE(b.capacity(), c.asked);
    ASSERT_EQ(b.size(), c.written);
    for (std::size_t i = 0; i < c.written; ++i)
      ASSERT_EQ(b[i], static_cast<std::uint8_t>(i * 7 + 3)) << "byte " << i;
    if (c.asked <= room_before) {
      EXPECT_EQ(b.data(), at) << "moved though it had the room";
    }
  }
}

TEST(FrameBuffers, OnlyAFewOfAModerateSizeAreKept) {
  while (take_frame_buffer().capacity() != 0) {
  }
  struct Case {
    const char* label;
    std::size_t bytes;
    bool kept;
  };
  const Case cases[] = {
      {"a small frame", 100, false},
      {"a batch", 16u << 10, true},
      {"the largest kept", kKeptFrameBufferMax, true},
      {"one large message", kKeptFrameBufferMax + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FrameBytes b;
    b.reserve(c.bytes);
    const std::uint8_t* room = b.data();
    give_back_frame_buffer(std::move(b));
    FrameBytes again = take_frame_buffer();
    EXPECT_EQ(again.capacity() != 0 && again.data() == room, c.kept);
  }
  std::vector<const std::uint8_t*> given;
  for (int i = 0; i < 10; ++i) {
    FrameBytes b = sent_batch(16u << 10);
    given.push_back(b.data());
    give_back_frame_buffer(std::move(b));
  }
  std::size_t kept = 0;
  while (take_frame_buffer().capacity() != 0) ++kept;
  EXPECT_GE(kept, 1u);
  EXPECT_LE(kept, 8u) << "a burst of sent batches stays held on the thread";
}

}  // namespace
}  // namespace vorn::rpc
