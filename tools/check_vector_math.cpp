// Compares every vector path of the vector math with the library on every input the engine can
// feed it: for all 2^32 float bit patterns z (NaNs and infinities included), zd = double(z),
//   erf(zd / sqrt_2), exp((zd * -0.5) * zd), exp(zd) and expf(z),
// bit for bit (NaN payloads included), and prints the mismatches per function and path.
//
//   check_vector_math [--threads N] [--stride S]
// N threads (1 to 4, default 4); --stride S checks every S-th bit pattern only (default 1: all).
// Exits with 1 when any result differs.

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/cpu.h"
#include "core/kernels/kernel_table.h"

namespace {

namespace kernels = dakro::kernels;

constexpr double sqrt_2 = 1.4142135623730951;
// Every 32-bit pattern is one float input, so a full run checks 4294967296 values per function and
// path.
constexpr uint64_t patterns = uint64_t{1} << 32;
// Bit patterns per chunk; with a stride, one chunk spans chunk * stride patterns of the input
// space.
constexpr size_t chunk = size_t{1} << 16;
constexpr size_t examples_kept = 4;

// GeluErf, GeluSlope and LossExp double as indexes 0 to 2 of Chunk::input and Chunk::library, so
// this order fixes those arrays; LossExpf uses the float buffers instead.
enum Set { GeluErf, GeluSlope, LossExp, LossExpf, set_count };
const char* const set_names[set_count] = {"erf(zd / sqrt_2)", "exp((zd * -0.5) * zd)", "exp(zd)",
                                          "expf(z)"};

struct Path {
    const char* name;
    const kernels::KernelTable* table;
};

struct Example {
    uint32_t z;
    uint64_t library, vector;
};

// Per-thread counts, merged into one total at the end; checked is kept per function, not per path,
// because every path sees the same inputs.
struct Tally {
    uint64_t checked[set_count] = {};
    std::vector<uint64_t> mismatches;  // [path][set]
    std::vector<std::vector<Example>> examples;
    explicit Tally(size_t paths) : mismatches(paths * set_count), examples(paths * set_count) {}
};

// The inputs of one chunk of bit patterns and the library's results for them.
struct Chunk {
    std::vector<uint32_t> z_bits;
    std::vector<float> z, expf_library, expf_vector;
    std::vector<double> input[3], library[3], vector;

    Chunk() : vector(chunk) {
        for (int s = 0; s < 3; ++s) {
            input[s].resize(chunk);
            library[s].resize(chunk);
        }
        z_bits.resize(chunk);
        z.resize(chunk);
        expf_library.resize(chunk);
        expf_vector.resize(chunk);
    }

    // Fills up to chunk inputs from p = first, first + stride, ... below 2^32 and returns the
    // count. With stride 3 the last chunk starts at 4294901760 and holds only 21846 entries.
    size_t fill(uint64_t first, uint64_t stride) {
        size_t n = 0;
        for (uint64_t p = first; n < chunk && p < patterns; p += stride, ++n) {
            const uint32_t u = static_cast<uint32_t>(p);
            const float f = std::bit_cast<float>(u);
            const double zd = static_cast<double>(f);
            z_bits[n] = u;
            z[n] = f;
            input[GeluErf][n] = zd / sqrt_2;
            input[GeluSlope][n] = (zd * -0.5) * zd;
            input[LossExp][n] = zd;
        }
        // The library results are computed once per chunk and shared by every path compared
        // against them.
        for (size_t i = 0; i < n; ++i) library[GeluErf][i] = std::erf(input[GeluErf][i]);
        for (size_t i = 0; i < n; ++i) library[GeluSlope][i] = std::exp(input[GeluSlope][i]);
        for (size_t i = 0; i < n; ++i) library[LossExp][i] = std::exp(input[LossExp][i]);
        for (size_t i = 0; i < n; ++i) expf_library[i] = std::exp(z[i]);
        return n;
    }
};

// Counts a mismatch in slot path * set_count + set, for example 1 * 4 + 2 = 6 for the second path
// on exp(zd). The mismatch is kept as an example while fewer than examples_kept are held.
void note(Tally& tally, size_t slot, uint32_t z, uint64_t library, uint64_t vector) {
    ++tally.mismatches[slot];
    if (tally.examples[slot].size() < examples_kept) {
        tally.examples[slot].push_back({z, library, vector});
    }
}

// Runs each path's kernels on the chunk's n inputs and compares the results with the library bit
// for bit, so a differing NaN payload or sign of zero counts as a mismatch.
void compare(Chunk& c, size_t n, const std::vector<Path>& paths, Tally& tally) {
    for (int s = 0; s < set_count; ++s) tally.checked[s] += n;
    for (size_t p = 0; p < paths.size(); ++p) {
        const kernels::KernelTable& k = *paths[p].table;
        // The erf set uses the table's erf kernel and both exp sets use its double exp kernel.
        // Each result is checked before the next call overwrites the shared c.vector buffer.
        for (int s = 0; s < 3; ++s) {
            (s == GeluErf ? k.erf : k.exp)(c.input[s].data(), c.vector.data(), n);
            for (size_t i = 0; i < n; ++i) {
                const uint64_t want = std::bit_cast<uint64_t>(c.library[s][i]),
                               got = std::bit_cast<uint64_t>(c.vector[i]);
                if (want != got) note(tally, p * set_count + s, c.z_bits[i], want, got);
            }
        }
        // The float kernel is compared on 32-bit patterns, stored zero-extended in the 64-bit
        // Example fields.
        k.expf(c.z.data(), c.expf_vector.data(), n);
        for (size_t i = 0; i < n; ++i) {
            const uint32_t want = std::bit_cast<uint32_t>(c.expf_library[i]),
                           got = std::bit_cast<uint32_t>(c.expf_vector[i]);
            if (want != got) note(tally, p * set_count + LossExpf, c.z_bits[i], want, got);
        }
    }
}

// Exit status 2 keeps usage errors apart from 0 (all match, or nothing to check) and 1
// (mismatches).
[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: check_vector_math [--threads N (1-4)] [--stride S]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned threads = 4;
    uint64_t stride = 1;
    // Each flag takes the next argument as its value. A repeated flag keeps its last value, and an
    // unknown flag or a missing value ends in usage().
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) usage();
        // strtoull yields 0 for text without leading digits, and both checks refuse 0.
        const unsigned long long value = std::strtoull(argv[++i], nullptr, 10);
        if (arg == "--threads" && value >= 1 && value <= 4) {
            threads = static_cast<unsigned>(value);
        } else if (arg == "--stride" && value >= 1) {
            stride = value;
        } else {
            usage();
        }
    }

    // Only instruction sets this processor reports are checked, AVX2 first, and that order is the
    // path index used in the slots.
    std::vector<Path> paths;
    for (const auto& [isa, name] : {std::pair{dakro::cpu::Isa::Avx2, "AVX2"},
                                    std::pair{dakro::cpu::Isa::Avx512, "AVX-512"}}) {
        if (dakro::cpu::available(isa)) paths.push_back({name, &kernels::table_for(isa)});
    }
    // Returning 0 means a machine without any vector path does not fail the check.
    if (paths.empty() || !kernels::vector_math_in_use()) {
        std::printf("no vector math on this processor and library: nothing to check\n");
        return 0;
    }

    const uint64_t span = chunk * stride;  // bit patterns covered by one chunk
    // Rounds up: stride 1 gives 65536 chunks, and stride 3 gives 21846, the last of them partial.
    const uint64_t chunks = (patterns + span - 1) / span;
    std::atomic<uint64_t> next{0};
    std::mutex merge;
    Tally total(paths.size());
    const auto start = std::chrono::steady_clock::now();

    // Each thread owns its Chunk and Tally, so only the final merge takes the mutex.
    auto work = [&] {
        Chunk c;
        Tally local(paths.size());
        // fetch_add hands each chunk index to exactly one thread; indexes past chunks only end the
        // loop.
        for (uint64_t i; (i = next.fetch_add(1)) < chunks;) {
            const size_t n = c.fill(i * span, stride);
            compare(c, n, paths, local);
        }
        // The merge order depends on when threads finish, so which examples survive the
        // examples_kept cap can differ between runs while the counts cannot.
        std::lock_guard<std::mutex> lock(merge);
        for (int s = 0; s < set_count; ++s) total.checked[s] += local.checked[s];
        for (size_t j = 0; j < total.mismatches.size(); ++j) {
            total.mismatches[j] += local.mismatches[j];
            for (const Example& e : local.examples[j]) {
                if (total.examples[j].size() < examples_kept) total.examples[j].push_back(e);
            }
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
    for (std::thread& t : pool) t.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    uint64_t all = 0;
    std::printf("%-24s %-8s %12s %12s\n", "function", "path", "inputs", "mismatches");
    for (size_t p = 0; p < paths.size(); ++p) {
        for (int s = 0; s < set_count; ++s) {
            const size_t slot = p * set_count + s;
            std::printf("%-24s %-8s %12llu %12llu\n", set_names[s], paths[p].name,
                        static_cast<unsigned long long>(total.checked[s]),
                        static_cast<unsigned long long>(total.mismatches[slot]));
            for (const Example& e : total.examples[slot]) {
                std::printf("    z bits 0x%08x: library 0x%016llx, vector 0x%016llx\n", e.z,
                            static_cast<unsigned long long>(e.library),
                            static_cast<unsigned long long>(e.vector));
            }
            all += total.mismatches[slot];
        }
    }
    std::printf("%.1f s on %u threads, stride %llu\n", seconds, threads,
                static_cast<unsigned long long>(stride));
    // Any mismatch on any path or function makes the exit status 1.
    return all == 0 ? 0 : 1;
}
