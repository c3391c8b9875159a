#include "platform/trace_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_os.hpp"

namespace varlow::platform {
namespace {

// What a target was given, kept alive by the target and the test alike: a writer left behind
// may still hold its target after the test has looked.
struct Written {
  std::mutex mutex;
  std::condition_variable changed;
  std::string bytes;
  bool open = true;  // false: every write waits until the test opens the gate

  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  std::string text() {
    std::lock_guard lock(mutex);
    return bytes;
  }
};

class RecordingTarget : public TraceTarget {
 public:
  explicit RecordingTarget(std::shared_ptr<Written> written) : written_(std::move(written)) {}
  bool write(std::string_view bytes) noexcept override {
    std::unique_lock lock(written_->mutex);
    written_->changed.wait(lock, [&] { return written_->open; });
    written_->bytes.append(bytes);
    return true;
  }

 private:
  std::shared_ptr<Written> written_;
};

TraceWriter::Opener recordingInto(std::shared_ptr<Written> written) {
  return [written] { return std::make_unique<RecordingTarget>(written); };
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The part of a trace line after its time.
std::string withoutTime(const std::string& line) { return line.substr(line.find(' ') + 1); }

void writeEvents(trace::Sink& sink, int count) {
  for (int i = 0; i < count; ++i) {
    sink.write(std::chrono::milliseconds(i), trace::name::kHandshake, trace::Outcome::kReceived,
               "Certificate (1500 bytes) number " + std::to_string(1000 + i));
  }
}

// Past its cap a trace says once that it was cut, and its last line how much was left out.
TEST(TraceWriter, CutsTheTraceAtItsCapWithOneLine) {
  auto written = std::make_shared<Written>();
  {
    TraceWriter writer(recordingInto(written), {.cap = 4096, .queue = 1 << 20});
    writeEvents(writer, 500);
  }
  const std::string text = written->text();
  EXPECT_LE(text.size(), 4096u);
  const auto lines = linesOf(text);
  ASSERT_GE(lines.size(), 3u);
  const auto events = static_cast<std::size_t>(std::ranges::count_if(
      lines, [](const std::string& l) { return l.find(" handshake ") != std::string::npos; }));
  EXPECT_GT(events, 10u);
  ASSERT_EQ(lines.size(), events + 2);
  EXPECT_EQ(withoutTime(lines[events]),
            "trace cut: the trace reached " +
                std::to_string(text.size() - lines[events].size() - lines.back().size() - 2) +
                " bytes, its limit is 4096; later events are left out");
  EXPECT_EQ(withoutTime(lines.back()),
            "trace end: " + std::to_string(500 - events) + " event(s) dropped");
  EXPECT_EQ(withoutTime(lines[0]), "handshake received: Certificate (1500 bytes) number 1000");
}

// A target that takes nothing (a pipe nobody reads) never holds the thread that makes events:
// what finds the queue full is dropped and counted, and what the queue held reaches the target
// once it takes it again.
TEST(TraceWriter, DropsWhatATargetCannotTakeAndCountsIt) {
  auto written = std::make_shared<Written>();
  written->open = false;
  {
    TraceWriter writer(recordingInto(written), {.queue = 2048});
    writeEvents(writer, 1000);
    written->release();
  }
  const auto lines = linesOf(written->text());
  ASSERT_GE(lines.size(), 2u);
  const std::size_t events = lines.size() - 1;
  EXPECT_LT(events, 1000u);
  EXPECT_EQ(withoutTime(lines.back()),
            "trace end: " + std::to_string(1000 - events) + " event(s) dropped");
  for (std::size_t i = 0; i < events; ++i) {
    EXPECT_TRUE(withoutTime(lines[i]).starts_with("handshake received: Certificate")) << lines[i];
  }
}

// A target stuck for good (or a file that takes for ever to open) is left behind when the run
// ends: the writer's end does not wait for it.
TEST(TraceWriter, LeavesAStuckTargetBehind) {
  auto written = std::make_shared<Written>();
  written->open = false;
  {
    TraceWriter writer(recordingInto(written), {.patience = std::chrono::milliseconds(20)});
    writeEvents(writer, 10);
  }
  // Reaching this line is the test; the thread left behind finishes once it may.
  written->release();
}

TEST(TraceWriter, ATargetThatCannotBeOpenedLosesTheEventsOnly) {
  TraceWriter writer([] { return std::unique_ptr<TraceTarget>(); }, {});
  writeEvents(writer, 10);
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(OpenTraceFile, AppendsToARegularFileAndRefusesAFolder) {
  const std::filesystem::path dir = test::makeTempDir("varlow-trace");
  const std::filesystem::path file = dir / "trace.log";
  { std::ofstream(file, std::ios::binary) << "earlier run\n"; }
  auto target = openTraceFile(file.string());
  ASSERT_NE(target, nullptr);
  EXPECT_TRUE(target->write("this run\n"));
  target.reset();
  EXPECT_EQ(readFile(file), "earlier run\nthis run\n");

  auto created = openTraceFile((dir / "new.log").string());
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(openTraceFile(dir.string()), nullptr);
  EXPECT_EQ(openTraceFile((dir / "no-such-folder" / "t.log").string()), nullptr);
  created.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varlow::platform
