// GenerateJSON on a typical mock body (about 1 KiB of JSON with 20 placeholders), and the same
// template compiled once and rendered per call as serving does.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/json.hpp>

#include "mocksrv/engine.hpp"

namespace {

std::string readTemplate() {
    std::ifstream in(MOCK_TEMPLATE_PATH);
    if (!in) throw std::runtime_error("cannot read " MOCK_TEMPLATE_PATH);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void BM_GenerateJSON_Typical(benchmark::State& state) {
    const std::string tmpl = readTemplate();
    std::size_t out = 0;
    for (auto _ : state) {
        std::string body = tavirex::mocksrv::GenerateJSON(tmpl);
        out += body.size();
        benchmark::DoNotOptimize(body);
    }
    state.counters["template_bytes"] = static_cast<double>(tmpl.size());
    state.counters["body_bytes"] = static_cast<double>(out) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tmpl.size()));
}
BENCHMARK(BM_GenerateJSON_Typical);

// What serving does for a cached endpoint: the template compiled once, only the placeholders
// generated per call (the same bytes as GenerateJSON).
void BM_RenderCompiled_Typical(benchmark::State& state) {
    const std::string tmpl = readTemplate();
    auto compiled = tavirex::mocksrv::compileTemplate(tmpl);
    std::size_t out = 0;
    for (auto _ : state) {
        std::string body = tavirex::mocksrv::renderTemplate(*compiled);
        out += body.size();
        benchmark::DoNotOptimize(body);
    }
    state.counters["body_bytes"] = static_cast<double>(out) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RenderCompiled_Typical);

void BM_CompileTemplate_Typical(benchmark::State& state) {
    const std::string tmpl = readTemplate();
    for (auto _ : state) benchmark::DoNotOptimize(tavirex::mocksrv::compileTemplate(tmpl));
}
BENCHMARK(BM_CompileTemplate_Typical);

void BM_GenerateJSON_Static(benchmark::State& state) {
    // The same layout work without any placeholder.
    std::string tmpl = readTemplate();
    for (char& c : tmpl)
        if (c == '@') c = '_';
    for (auto _ : state) benchmark::DoNotOptimize(tavirex::mocksrv::GenerateJSON(tmpl));
}
BENCHMARK(BM_GenerateJSON_Static);

// Each placeholder of the typical template on its own.
const char* const kExprs[] = {"@id", "@cname", "@email", "@phone", "@integer(18, 60)", "@bool", "@image(100x100)",
                              "@city(true)", "@county(true)", "@zip", "@uuid", "@datetime", "@timestamp",
                              "@string(number, 12)", "@ctitle(4, 8)", "@float(10, 500, 2)",
                              "@pick(paid, shipped, done)", "@csentence(8, 16)", "@url", "@ip"};

void BM_Generate(benchmark::State& state) {
    const char* expr = kExprs[state.range(0)];
    state.SetLabel(expr);
    for (auto _ : state) benchmark::DoNotOptimize(tavirex::mocksrv::Generate(expr));
}
BENCHMARK(BM_Generate)->DenseRange(0, std::size(kExprs) - 1);

void BM_BoostParseSerialize(benchmark::State& state) {
    const std::string tmpl = readTemplate();
    for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(boost::json::parse(tmpl)));
}
BENCHMARK(BM_BoostParseSerialize);

}  // namespace

BENCHMARK_MAIN();
