// Speed of each path of the CRC engine, for both CRCs and three block sizes,
// and its ratio to the byte-at-a-time loop measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crc_path.h"

namespace {

// The largest size must not exceed the buffer data() builds, since run() reads that many bytes
// from its start.
const int sizes[] = {64, 4096, 64000};

// Filled once, on the first call, from a fixed seed, so every path is timed over the same bytes in
// each run.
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

void run(benchmark::State &state, const crc_path *path, bool shortcrc, int size)
{
    // A path this machine lacks is marked as an error, which keeps it out of the reporter's speeds
    // and so out of the ratio table.
    if (!crc_available(*path)) {
        state.SkipWithError("not available on this machine");
        return;
    }
    const auto n = static_cast<std::size_t>(size);
    const unsigned char *p = data().data();
    std::uint32_t crc = 0xFFFFFFFF;
    // Each result is the next call's starting value, so the calls form a dependent chain and
    // cannot overlap freely or be dropped. The 16-bit runs start from 0xFFFF, the low half.
    for (auto _ : state) {
        crc = shortcrc ? path->run16(p, n, static_cast<std::uint16_t>(crc)) : path->run32(p, n, crc);
        benchmark::DoNotOptimize(crc);
    }
    // This makes the library report bytes_per_second, the counter RatioReporter reads.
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
    // Keyed by the registered name; a name reported twice keeps its last speed.
    std::map<std::string, double> speed;
};

// Both registration and the table lookup build their names here, so the two must stay identical,
// as in "crc32/" + path.name + "/4096".
std::string name(bool shortcrc, const crc_path &path, int size)
{
    return std::string(shortcrc ? "crc16/" : "crc32/") + path.name + "/" +
           std::to_string(size);
}

}  // namespace

int main(int argc, char **argv)
{
    for (bool shortcrc : {false, true})
        for (std::size_t i = 0; i < crc_path_count; ++i)
            for (int size : sizes)
                benchmark::RegisterBenchmark(name(shortcrc, crc_paths[i], size).c_str(), run,
                                             &crc_paths[i], shortcrc, size);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-8s %-8s %8s %12s %10s\n", "crc", "path", "block", "MB/s", "x byte");
    for (bool shortcrc : {false, true})
        for (std::size_t i = 0; i < crc_path_count; ++i)
            for (int size : sizes) {
                const crc_path &path = crc_paths[i];
                auto it = reporter.speed.find(name(shortcrc, path, size));
                // Entry 0 of crc_paths is the divisor for every ratio, so its place in the table
                // matters.
                auto base = reporter.speed.find(name(shortcrc, crc_paths[0], size));
                // A benchmark that was skipped or filtered out has no speed; without the base, the
                // whole size goes unprinted.
                if (it == reporter.speed.end() || base == reporter.speed.end())
                    continue;
                // At 3e9 bytes a second against a base of 5e8, the row shows 3000 and 6.0.
                std::printf("%-8s %-8s %8d %12.0f %10.1f\n", shortcrc ? "crc16" : "crc32",
                            path.name, size, it->second / 1e6,
                            it->second / base->second);
            }
    return 0;
}
