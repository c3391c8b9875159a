#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/trace_file.hpp"
#include "support/test_os.hpp"

namespace varlow::platform {
namespace {

// Only a regular file is a trace's target: opening never waits for a FIFO's reader, and
// nothing that could hold a write (a FIFO with a reader, a device) is kept.
TEST(OpenTraceFile, RefusesWhatCouldHoldTheRun) {
  const std::filesystem::path dir = test::makeTempDir("varlow-trace");
  const std::filesystem::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::filesystem::path link = dir / "link-to-fifo";
  std::filesystem::create_symlink(fifo, link);

  EXPECT_EQ(openTraceFile(fifo.string()), nullptr);
  EXPECT_EQ(openTraceFile(link.string()), nullptr);
  EXPECT_EQ(openTraceFile("/dev/null"), nullptr);
  {
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(openTraceFile(fifo.string()), nullptr);
    char byte;
    EXPECT_EQ(::read(reader, &byte, 1), 0);  // no writer left, nothing written
    ::close(reader);
  }

  // A file it creates is its owner's alone.
  const std::filesystem::path file = dir / "trace.log";
  EXPECT_NE(openTraceFile(file.string()), nullptr);
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varlow::platform
