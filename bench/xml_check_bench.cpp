// Throughput of the XML check on bodies of the largest accepted size, in three shapes: one big
// text node (a base64 payload), many small elements with attributes and accented text, and
// nesting as deep as the size allows.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "bridge/xml_check.hpp"

namespace {

// 25 * 1024 * 1024 bytes.
constexpr std::size_t kBodyLimit = 26214400;

// Adds whole lines while the closing tags still fit, so the body ends at or less than one line
// below the limit.
std::string base64Payload() {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope xmlns:env='urn:e'><env:Body><doc>";
  const std::string tail = "</doc></env:Body></env:Envelope>";
  const std::string line =
      "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAx\n";
  while (body.size() + line.size() + tail.size() <= kBodyLimit) body += line;
  return body + tail;
}

std::string manyElements() {
  std::string body = "<lote versao=\"4.00\">";
  const std::string tail = "</lote>";
  // The literal is split after \xAD because the d that follows would otherwise be read as part of
  // the hex escape.
  const std::string item =
      "\n  <det nItem=\"1\" xmlns:p='urn:p'><prod><xProd>Caf\xC3\xA9 torrado &amp; mo\xC3\xAD"
      "do</xProd>"
      "<vProd>10.50</vProd><!-- item --></prod></det>";
  while (body.size() + item.size() + tail.size() <= kBodyLimit) body += item;
  return body + tail;
}

std::string deepNesting() {
  // One level takes 4 bytes to open and 5 to close. 26214400 / 9 rounds down to 2912711 levels,
  // 26214399 bytes in total, so a checker that recursed per element would need millions of stack
  // frames.
  const std::size_t depth = kBodyLimit / 9;
  std::string body;
  body.reserve(depth * 9);
  for (std::size_t i = 0; i < depth; ++i) body += "<ab>";
  for (std::size_t i = 0; i < depth; ++i) body += "</ab>";
  return body;
}

// The body is built before the call and lives until it returns, so only the checking is timed.
void run(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    const bool ok = varlow::xmlWellFormed(body);
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("body refused");
  }
  // Bytes of body checked, so the three shapes can be compared by throughput despite slightly
  // different lengths.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_XmlCheckBase64Payload(benchmark::State& state) { run(state, base64Payload()); }
void BM_XmlCheckManyElements(benchmark::State& state) { run(state, manyElements()); }
void BM_XmlCheckDeepNesting(benchmark::State& state) { run(state, deepNesting()); }

BENCHMARK(BM_XmlCheckBase64Payload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlCheckManyElements)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlCheckDeepNesting)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
