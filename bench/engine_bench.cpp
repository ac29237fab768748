// Speed of each path of the CRC engine, for both CRCs and three block sizes,
// and its ratio to the byte-at-a-time loop measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "updcrc.h"

namespace {

const crc_path paths[] = {crc_path_byte, crc_path_slice16, crc_path_pclmul, crc_path_vpclmul};
const int sizes[] = {64, 4096, 64000};

std::vector<unsigned char> &data()
{
    static std::vector<unsigned char> d = [] {
        std::vector<unsigned char> v(64000 + 64);
        std::mt19937 gen(7);
        for (auto &b : v)
            b = static_cast<unsigned char>(gen());
        return v;
    }();
    return d;
}

void run(benchmark::State &state, crc_path path, bool shortcrc, int size)
{
    if (!crc_select_path(path)) {
        state.SkipWithError("not available on this machine");
        return;
    }
    const std::int32_t n = size;
    const unsigned char *p = data().data();
    std::uint32_t crc = 0xFFFFFFFF;
    for (auto _ : state) {
        crc = shortcrc ? mkcrc(p, n, crc) : mkcrc32(p, n, crc);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

// Collects MB/s per benchmark to print the ratios once all have run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs)
            if (!r.error_occurred && r.counters.count("bytes_per_second"))
                speed[r.benchmark_name()] = r.counters.at("bytes_per_second");
    }
    std::map<std::string, double> speed;
};

std::string name(bool shortcrc, crc_path path, int size)
{
    return std::string(shortcrc ? "crc16/" : "crc32/") + crc_path_name(path) + "/" +
           std::to_string(size);
}

}  // namespace

int main(int argc, char **argv)
{
    for (bool shortcrc : {false, true})
        for (crc_path path : paths)
            for (int size : sizes)
                benchmark::RegisterBenchmark(name(shortcrc, path, size).c_str(), run, path,
                                             shortcrc, size);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-8s %-8s %8s %12s %10s\n", "crc", "path", "block", "MB/s", "x byte");
    for (bool shortcrc : {false, true})
        for (crc_path path : paths)
            for (int size : sizes) {
                auto it = reporter.speed.find(name(shortcrc, path, size));
                auto base = reporter.speed.find(name(shortcrc, crc_path_byte, size));
                if (it == reporter.speed.end() || base == reporter.speed.end())
                    continue;
                std::printf("%-8s %-8s %8d %12.0f %10.1f\n", shortcrc ? "crc16" : "crc32",
                            crc_path_name(path), size, it->second / 1e6,
                            it->second / base->second);
            }
    return 0;
}
