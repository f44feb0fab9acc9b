// The JSON core against nlohmann-json on the same texts, side by side:
//   - a control message of about 1 KiB (Login with metadata), read into its record and written;
//   - a large configuration (2000 proxy-like records, about 200 KiB), read and written;
//   - the same large text into each library's generic tree.
// Records are bound by our field tables on one side, by nlohmann's from_json/to_json (the usual way
// of using it: a tree first, then the record) on the other.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/json/json.h"
#include "base/json/test_records.h"
#include "base/json/value.h"

namespace qev::base::json::test {

// Times JSON reading and writing by the project's Marshal and Unmarshal and by nlohmann-json, on
// records built in code. The conversions here sit in the namespace of the record types because
// nlohmann finds to_json and from_json by argument-dependent lookup. The sample builders run
// before the timed loops; for reading, Text turns their record into one string with Marshal, so
// both libraries parse identical bytes, while the write benchmarks start from the record itself.
// Throughput is reported in bytes of JSON text.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ClientSpec, type, always_auth_pass)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Login, version, hostname, os, arch, user,
                                                privilege_key, timestamp, run_id, client_id, metas,
                                                client_spec, pool_count)

void to_json(nlohmann::json& j, const Backend& b) {
  // The keys are spelled out because they differ from the member names, such as localIP for
  // local_ip; the macros above use the member name as the key.
  j = nlohmann::json{{"name", b.name}, {"localIP", b.local_ip}, {"localPort", b.local_port}};
}
void from_json(const nlohmann::json& j, Backend& b) {
  // value() returns the given default when the key is absent, so {"name":"a"} gives an empty
  // local_ip and port 0. A misspelt key therefore reads as a default without an error, while a
  // value of the wrong type throws.
  b.name = j.value("name", std::string());
  b.local_ip = j.value("localIP", std::string());
  b.local_port = j.value("localPort", 0);
}
void to_json(nlohmann::json& j, const Outer& o) {
  j = nlohmann::json{
      {"name", o.name}, {"backends", o.backends}, {"tags", o.tags}, {"labels", o.labels}};
}
void from_json(const nlohmann::json& j, Outer& o) {
  o.name = j.value("name", std::string());
  // Each array element is converted by the Backend overload above.
  o.backends = j.value("backends", std::vector<Backend>());
  o.tags = j.value("tags", std::vector<std::string>());
  o.labels = j.value("labels", std::map<std::string, std::string>());
}

}  // namespace qev::base::json::test

namespace {

using namespace qev::base::json;

test::Login SampleLogin() {
  test::Login login;
  login.version = "0.71.1";
  login.hostname = "build-machine-01.example.internal";
  login.os = "windows";
  login.arch = "amd64";
  login.user = "device-user";
  login.privilege_key = "0123456789abcdef0123456789abcdef";
  login.timestamp = 1718000000;
  login.run_id = "c7a1e0f2b3d4";
  login.client_id = "launcher-client";
  // Distinct keys and values of varying length: i = 2 adds meta_key_2 with value-15838.
  for (int i = 0; i < 24; ++i)
    login.metas["meta_key_" + std::to_string(i)] = "value-" + std::to_string(i * 7919);
  login.client_spec.type = "launcher";
  login.pool_count = 1;
  return login;
}

test::Outer SampleConfig() {
  test::Outer o;
  o.name = "config";
  for (int i = 0; i < 2000; ++i) {
    test::Backend b;
    b.name = "proxy-" + std::to_string(i);
    b.local_ip = "127.0.0.1";
    // Ports run from 20000 to 21999, so they stay within the 16-bit range.
    b.local_port = 20000 + i;
    o.backends.push_back(b);
  }
  for (int i = 0; i < 50; ++i) o.tags.push_back("tag" + std::to_string(i));
  // Each label value carries a non-ASCII character. nlohmann's dump throws on invalid UTF-8, so
  // the literal has to be encoded as UTF-8.
  for (int i = 0; i < 50; ++i)
    o.labels["label" + std::to_string(i)] = "v\u00e9" + std::to_string(i);
  return o;
}

template <class T>
std::string Text(const T& v) {
  std::string out;
  (void)Marshal(v, &out);
  return out;
}

void ReadLogin_Ours(benchmark::State& state) {
  std::string text = Text(SampleLogin());
  for (auto _ : state) {
    // A fresh record per iteration keeps fields and containers from carrying over; its
    // construction and destruction are timed too.
    test::Login login;
    benchmark::DoNotOptimize(Unmarshal(text, &login));
    benchmark::DoNotOptimize(login);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
void ReadLogin_Nlohmann(benchmark::State& state) {
  std::string text = Text(SampleLogin());
  for (auto _ : state) {
    // parse builds a whole tree and get copies it into the record. The temporary tree is destroyed
    // at the end of this statement, so all three costs are timed.
    test::Login login = nlohmann::json::parse(text).get<test::Login>();
    benchmark::DoNotOptimize(login);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
void WriteLogin_Ours(benchmark::State& state) {
  test::Login login = SampleLogin();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    benchmark::DoNotOptimize(Marshal(login, &out));
    // Summed from the real output, since the two writers need not produce texts of equal length;
    // each rate refers to its own output.
    bytes += out.size();
  }
  state.SetBytesProcessed(bytes);
}
void WriteLogin_Nlohmann(benchmark::State& state) {
  test::Login login = SampleLogin();
  size_t bytes = 0;
  for (auto _ : state) {
    // Converting the record to a tree and dumping it as compact text are both timed.
    std::string out = nlohmann::json(login).dump();
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(bytes);
}

void ReadConfig_Ours(benchmark::State& state) {
  std::string text = Text(SampleConfig());
  for (auto _ : state) {
    test::Outer o;
    benchmark::DoNotOptimize(Unmarshal(text, &o));
    benchmark::DoNotOptimize(o);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
void ReadConfig_Nlohmann(benchmark::State& state) {
  std::string text = Text(SampleConfig());
  for (auto _ : state) {
    test::Outer o = nlohmann::json::parse(text).get<test::Outer>();
    benchmark::DoNotOptimize(o);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
void WriteConfig_Ours(benchmark::State& state) {
  test::Outer o = SampleConfig();
  size_t bytes = 0;
  for (auto _ : state) {
    // Starting from an empty string makes each iteration pay for growing the output again.
    std::string out;
    benchmark::DoNotOptimize(Marshal(o, &out));
    bytes += out.size();
  }
  state.SetBytesProcessed(bytes);
}
void WriteConfig_Nlohmann(benchmark::State& state) {
  test::Outer o = SampleConfig();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = nlohmann::json(o).dump();
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(bytes);
}

void TreeConfig_Ours(benchmark::State& state) {
  std::string text = Text(SampleConfig());
  for (auto _ : state) {
    // No record is bound here, so the time covers only building the generic tree.
    Value v;
    benchmark::DoNotOptimize(ParseValue(text, &v));
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
void TreeConfig_Nlohmann(benchmark::State& state) {
  std::string text = Text(SampleConfig());
  for (auto _ : state) {
    // The same parse call as in ReadConfig_Nlohmann without the get step, so the gap between the
    // two results is roughly the cost of filling the record.
    nlohmann::json j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}

// Benchmarks run in registration order by default, which puts the two libraries' results for each
// task next to each other.
BENCHMARK(ReadLogin_Ours);
BENCHMARK(ReadLogin_Nlohmann);
BENCHMARK(WriteLogin_Ours);
BENCHMARK(WriteLogin_Nlohmann);
BENCHMARK(ReadConfig_Ours);
BENCHMARK(ReadConfig_Nlohmann);
BENCHMARK(WriteConfig_Ours);
BENCHMARK(WriteConfig_Nlohmann);
BENCHMARK(TreeConfig_Ours);
BENCHMARK(TreeConfig_Nlohmann);

}  // namespace
