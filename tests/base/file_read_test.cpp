/*
 * Checks reading a whole file or descriptor into a string under a size limit, with failures
 * reported as errno values. Files are read by path, while a pipe stands in for a descriptor that
 * the caller owns.
 */
#include "base/file_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace vorn::base {
namespace {

TEST(ReadWholeFile, ReadsUpToItsBoundAndRefusesMore) {
  const auto path = std::filesystem::path(::testing::TempDir()) / ("vorn-file-read-" + std::to_string(::getpid()));
  const std::string text(200000, 'x');  // more than one read's buffer
  std::ofstream(path, std::ios::binary) << text;
  // The limit is inclusive: 200,000 bytes pass at 200,000 and fail with EFBIG at 199,999, with no
  // shortened text returned.
  struct Case {
    std::size_t limit;
    bool whole;
  } cases[] = {{kWholeFileLimit, true}, {text.size(), true}, {text.size() - 1, false}, {0, false}};
  for (const auto& c : cases) {
    auto got = read_whole_file(path.string(), c.limit);
    if (c.whole) {
      ASSERT_TRUE(got) << c.limit;
      EXPECT_EQ(*got, text) << c.limit;
    } else {
      ASSERT_FALSE(got) << c.limit;
      EXPECT_EQ(got.error(), EFBIG) << c.limit;
    }
  }
  // Removing the file also sets up the ENOENT check below, which reads the same path.
  std::filesystem::remove(path);

  // A device without an end stops at the default bound.
  auto endless = read_whole_file("/dev/zero");
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), EFBIG);
  auto empty = read_whole_file("/dev/null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  auto missing = read_whole_file(path.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
  auto dir = read_whole_file(::testing::TempDir());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), EISDIR);
}

TEST(ReadWholeFile, ADescriptorIsReadToItsEndAndLeftOpen) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "abc", 3), 3);
  ::close(p[1]);
  // The write end must be closed by now, or a read to the end would wait for more bytes.
  auto got = read_whole_fd(p[0]);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "abc");
  // F_GETFD fails on a closed descriptor, so success shows that the caller still has to close it.
  EXPECT_NE(::fcntl(p[0], F_GETFD), -1);
  ::close(p[0]);
}

}  // namespace
}  // namespace vorn::base
