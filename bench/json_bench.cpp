// Tokenizing, parsing and writing a JSON document of about 1 MiB, generated in-process.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace {

using base::json::Writer;

// One array element of the generated document. Its fields mix strings, a flag, an integer, a
// fraction and two arrays, so each benchmark meets several kinds of JSON value.
struct Item {
  std::string id;
  std::string name;
  bool enabled;
  int64_t count;
  double ratio;
  std::vector<std::string> tags;
  std::vector<int64_t> points;
};

// Built once, on the first call, and kept for the life of the process, so the returned reference
// stays valid.
const std::vector<Item>& items() {
  static const std::vector<Item> all = [] {
    std::vector<Item> v;
    // Every value derives from i, so each run gets the same document. For i = 7: enabled is false,
    // count is 55433 - 100000 = -44567, ratio is 1, and points start 7, 14, -7.
    for (int i = 0; i < 4100; ++i) {
      v.push_back(Item{
          .id = "item-" + std::to_string(i),
          .name = "name \"" + std::to_string(i) + "\" <b>&</b> caf\xC3\xA9 \xE2\x80\xA8 tab\t",
          .enabled = i % 3 == 0,
          .count = int64_t{i} * 7919 - 100000,
          .ratio = i / 7.0,
          .tags = {"alpha", "beta", "gamma-" + std::to_string(i % 10)},
          .points = {i, i * 2, -i, 1000000007},
      });
    }
    return v;
  }();
  return all;
}

// Shared by document() and BM_Write, so the items written there are the same ones the reading
// benchmarks consume. The caller still has to call Finish.
void writeItems(Writer& w) {
  w.BeginObject().Key("items").BeginArray();
  for (const Item& it : items()) {
    w.BeginObject()
        .Member("id", it.id)
        .Member("name", it.name)
        .Member("enabled", it.enabled)
        .Member("count", it.count)
        .Member("ratio", it.ratio)
        .Member("tags", it.tags)
        .Key("nested")
        .BeginObject()
        .Member("points", it.points)
        .Member("none", std::optional<int>())
        .EndObject()
        .EndObject();
  }
  w.EndArray().EndObject();
}

const std::string& document() {
  static const std::string doc = [] {
    Writer w;
    writeItems(w);
    return *w.Finish();
  }();
  return doc;
}

// Fetches the document before the timed loop, so generating it is not measured.
void BM_Tokenize(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    base::json::Tokenizer tz(doc);
    size_t count = 0;
    for (;;) {
      auto tok = tz.Next();
      if (!tok || tok->kind == base::json::TokenKind::kEnd) break;
      ++count;
    }
    // Gives the loop a result the optimizer must keep.
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_Tokenize);

// The same walk with duplicate marking on; compare with BM_Tokenize to see what that option costs.
void BM_TokenizeMarkDuplicates(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    base::json::Tokenizer tz(doc, {.duplicates = base::json::Duplicates::kMark});
    for (;;) {
      auto tok = tz.Next();
      if (!tok || tok->kind == base::json::TokenKind::kEnd) break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_TokenizeMarkDuplicates);

// The parsed value dies at the end of each iteration, so its destruction is timed too.
void BM_Parse(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto v = base::json::Parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Parse);

void BM_Write(benchmark::State& state) {
  const bool indent = state.range(0) != 0;
  size_t bytes = 0;
  for (auto _ : state) {
    Writer w({.indent = indent});
    writeItems(w);
    auto out = w.Finish();
    // Taken from the output because indentation changes the size; every pass writes the same
    // items, so the last size times the iterations gives the total.
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
// Registers two runs: 0 for compact output, 1 for indented.
BENCHMARK(BM_Write)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
