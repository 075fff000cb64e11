#pragma once

// Helpers shared by the C++ tests: the instruction-set paths and their fixture, seeded values and
// Float32 tensors, bit comparisons, exact exception checks, an interrupt check that counts,
// central differences, temporary files, and work in processes of its own, killed or not.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "core/cpu.h"
#include "core/files/file_error.h"
#include "core/files/interrupt.h"
#include "core/tensor.h"

namespace dakro::testing {

// ---- instruction-set paths

#if defined(__aarch64__)
inline const std::vector<cpu::Isa> isa_paths = {cpu::Isa::Scalar, cpu::Isa::Neon};
#else
inline const std::vector<cpu::Isa> isa_paths = {cpu::Isa::Scalar, cpu::Isa::Avx2, cpu::Isa::Avx512};
#endif

inline std::string isa_name(cpu::Isa isa) {
    switch (isa) {
        case cpu::Isa::Avx2:
            return "Avx2";
        case cpu::Isa::Avx512:
            return "Avx512";
        case cpu::Isa::Neon:
            return "Neon";
        default:
            return "Scalar";
    }
}

// A parameterised fixture whose first parameter is the path to run on; the cap is lifted after
// each test, and paths this processor lacks are skipped.
template <class Param>
class OnIsaPath : public ::testing::TestWithParam<Param> {
  protected:
    void SetUp() override {
        const cpu::Isa isa = std::get<0>(this->GetParam());
        if (!cpu::available(isa)) GTEST_SKIP() << isa_name(isa) << " not available";
        cpu::limit(isa);
    }
    void TearDown() override { cpu::limit(cpu::detected()); }
};

// Tests that run once per path and have no other parameter.
using IsaTest = OnIsaPath<std::tuple<cpu::Isa>>;
inline const auto all_isa_paths = ::testing::Combine(::testing::ValuesIn(isa_paths));
inline std::string isa_test_name(const ::testing::TestParamInfo<std::tuple<cpu::Isa>>& info) {
    return isa_name(std::get<0>(info.param));
}

// ---- values and tensors

// n values from a seeded generator (different seeds give unrelated values), uniform on
// [-scale, scale). With binades > 0 each is then scaled by 2^e, e uniform on [-binades, binades],
// so that a reordered sum or a double rounding shows in the bits.
inline std::vector<float> random_values(size_t n, uint32_t seed, float scale = 1.0f,
                                        int binades = 0) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> mantissa(-scale, scale);
    std::uniform_int_distribution<int> exponent(-binades, binades);
    std::vector<float> v(n);
    for (float& x : v) {
        x = mantissa(gen);
        if (binades > 0) x = std::ldexp(x, exponent(gen));
    }
    return v;
}

inline Tensor f32(const Shape& shape, const std::vector<float>& values) {
    Tensor t(shape, DType::Float32, Device::cpu());
    EXPECT_EQ(values.size(), t.numel());
    for (size_t i = 0; i < values.size() && i < t.numel(); ++i) t.data_as<float>()[i] = values[i];
    return t;
}

inline Tensor i64(const Shape& shape, const std::vector<int64_t>& values) {
    Tensor t(shape, DType::Int64, Device::cpu());
    EXPECT_EQ(values.size(), t.numel());
    for (size_t i = 0; i < values.size() && i < t.numel(); ++i) t.data_as<int64_t>()[i] = values[i];
    return t;
}

inline Tensor random_f32(const Shape& shape, uint32_t seed, float scale = 1.0f, int binades = 0) {
    return f32(shape, random_values(shape.numel(), seed, scale, binades));
}

// Values over several binades, for sums whose order must show in the bits.
inline Tensor spread_f32(const Shape& shape, uint32_t seed) {
    return random_f32(shape, seed, 1.0f, 6);
}

// Values in [-2, 2) with an exact zero at every seventh position (from the fourth on), so that
// divisions meet zeros.
inline Tensor f32_pattern(const Shape& shape, uint32_t seed = 1) {
    std::vector<float> v = random_values(shape.numel(), seed, 2.0f);
    for (size_t i = 3; i < v.size(); i += 7) v[i] = 0.0f;
    return f32(shape, v);
}

inline Tensor leaf(const Tensor& t) {
    Tensor copy = t;
    copy.requires_grad_(true);
    return copy;
}

inline std::vector<float> values(const Tensor& t) {
    const float* p = t.data_as<float>();
    return std::vector<float>(p, p + t.numel());
}

inline std::vector<double> widen(const std::vector<float>& v) {
    return std::vector<double>(v.begin(), v.end());
}

// The initialisation draw written out independently: r scaled by 2^-32 in float, then
// fma(2b, u, -b).
inline std::vector<float> reference_draws(uint32_t seed, size_t n, float bound) {
    std::mt19937 gen(seed);
    std::vector<float> v(n);
    for (float& x : v) {
        const float u = std::ldexp(static_cast<float>(gen()), -32);
        x = std::fma(bound + bound, u, -bound);
    }
    return v;
}

// Row-major coordinates of a flat index, by repeated division: the tests' own reference for the
// index arithmetic of the operations.
inline std::vector<size_t> coordinates_of(size_t flat, const std::vector<size_t>& dims) {
    std::vector<size_t> coord(dims.size());
    for (size_t d = dims.size(); d-- > 0;) {
        coord[d] = flat % dims[d];
        flat /= dims[d];
    }
    return coord;
}

// Offset of the element that a broadcast coordinate reads in an operand of `dims` (aligned at the
// last dimension; a size-1 dimension always reads position 0).
inline size_t broadcast_read_offset(const std::vector<size_t>& coord,
                                    const std::vector<size_t>& dims) {
    const size_t lead = coord.size() - dims.size();
    size_t offset = 0;
    for (size_t d = 0; d < dims.size(); ++d) {
        offset = offset * dims[d] + (dims[d] == 1 ? 0 : coord[lead + d]);
    }
    return offset;
}

// ---- bits

inline uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }
inline uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

inline std::vector<uint32_t> bits(const std::vector<float>& v) {
    std::vector<uint32_t> out;
    for (float x : v) out.push_back(bits(x));
    return out;
}

// Bit-for-bit equality, so that -0 differs from +0 and NaN payloads count.
#define EXPECT_SAME_BITS(actual, expected) \
    EXPECT_EQ(::dakro::testing::bits(actual), ::dakro::testing::bits(expected))

inline void expect_bits_equal(const std::vector<float>& actual, const std::vector<float>& expected,
                              const std::string& what) {
    EXPECT_EQ(bits(actual), bits(expected)) << what;
}

// ---- errors

// Runs `call` and checks that it throws exactly E (not a subclass) with exactly `message`.
template <typename E, typename F>
void expect_error(F&& call, const std::string& message) {
    try {
        call();
    } catch (const E& e) {
        EXPECT_EQ(typeid(e), typeid(E)) << "thrown: " << typeid(e).name();
        EXPECT_EQ(std::string(e.what()), message);
        return;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected " << typeid(e).name() << ": " << e.what();
        return;
    }
    ADD_FAILURE() << "nothing thrown, expected: " << message;
}

// Runs `call` and checks that it throws a FileError with exactly `message`, `path` and `error`.
template <typename F>
void expect_file_error(F&& call, const std::string& message, const std::string& path, int error) {
    try {
        call();
    } catch (const FileError& e) {
        EXPECT_EQ(std::string(e.what()), message);
        EXPECT_EQ(e.path(), path);
        EXPECT_EQ(e.error(), error) << e.reason();
        return;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected " << typeid(e).name() << ": " << e.what();
        return;
    }
    ADD_FAILURE() << "nothing thrown, expected: " << message;
}

// ---- interrupts

// For its lifetime, sets an interrupt check that lets `allowed` checks pass and throws
// std::runtime_error "interrupted" at the next one; seen() counts the checks. A check is a plain
// function, so the counts are the class's own.
class CountingInterrupt {
  public:
    explicit CountingInterrupt(uint64_t allowed = std::numeric_limits<uint64_t>::max())
        : scope_(&check) {
        seen_ = 0;
        allowed_ = allowed;
    }
    static uint64_t seen() { return seen_; }

  private:
    static void check() {
        if (seen_++ == allowed_) throw std::runtime_error("interrupted");
    }
    static inline uint64_t seen_ = 0;
    static inline uint64_t allowed_ = 0;
    InterruptScope scope_;
};

// ---- gradients

// d loss / d point[i] by central differences, all in double.
inline std::vector<double> central_differences(
    const std::function<double(const std::vector<double>&)>& loss, std::vector<double> point,
    double h = 1e-6) {
    std::vector<double> grad(point.size());
    for (size_t i = 0; i < point.size(); ++i) {
        const double saved = point[i];
        point[i] = saved + h;
        const double up = loss(point);
        point[i] = saved - h;
        const double down = loss(point);
        point[i] = saved;
        grad[i] = (up - down) / (2 * h);
    }
    return grad;
}

inline void expect_close(const std::vector<float>& actual, const std::vector<double>& expected,
                         double tolerance, const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual[i], expected[i], tolerance * (1.0 + std::fabs(expected[i])))
            << what << " at " << i;
    }
}

// ---- files

// A folder on a file system in memory where there is one (a tmpfs, where a sync costs nothing),
// else the temporary folder.
inline std::filesystem::path memory_folder() {
    return std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                     : std::filesystem::temp_directory_path();
}

// A fresh directory for one test, in `base`, removed with everything in it afterwards.
class TempDir {
  public:
    explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
        std::string pattern = (base / "dakro-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every byte of the file, read in blocks; "" for one that does not open.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    char block[1 << 16];
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        bytes.append(block, static_cast<size_t>(in.gcount()));
    }
    return bytes;
}

// The names of the entries of `dir`, sorted.
inline std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename());
    }
    return names;
}

// d loss / d t[i] for every element of t by central differences of a loss computed by the engine
// in single precision: t[i] is moved by +-h in place and restored. Good to about 1e-3 with
// h = 1e-2 on losses of order 1; the double-precision references check the bits.
inline std::vector<double> engine_differences(Tensor& t, const std::function<double()>& loss,
                                              float h = 1e-2f) {
    std::vector<double> grad(t.numel());
    float* p = t.data_as<float>();
    for (size_t i = 0; i < t.numel(); ++i) {
        const float saved = p[i];
        p[i] = saved + h;
        const double up = loss();
        p[i] = saved - h;
        const double down = loss();
        p[i] = saved;
        grad[i] = (up - down) / (2.0 * static_cast<double>(h));
    }
    return grad;
}

// `text` as one word of a shell command, whatever it holds (a clone's path may hold spaces).
inline std::string shell_quoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// ---- processes

// The bytes this process has mapped, its address space: what RLIMIT_AS caps.
inline size_t mapped_bytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Runs each of `works` in a forked process of its own, all at once, and gives their exit
// statuses (what each returns), or -1 for one that ended otherwise or had not ended within
// `deadline` (it is killed then): work that may hang cannot stop the tests.
inline std::vector<int> statuses_of_children(const std::vector<std::function<int()>>& works,
                                             std::chrono::milliseconds deadline) {
    std::vector<pid_t> pids;
    for (const auto& work : works) {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(work());
        pids.push_back(pid);
    }
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::vector<int> statuses(pids.size(), -1);
    for (size_t i = 0; i < pids.size(); ++i) {
        int status = 0;
        pid_t done = 0;
        while ((done = ::waitpid(pids[i], &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (done == 0) {
            ::kill(pids[i], SIGKILL);
            ::waitpid(pids[i], &status, 0);
        } else if (done == pids[i] && WIFEXITED(status)) {
            statuses[i] = WEXITSTATUS(status);
        }
    }
    return statuses;
}

// Repeats `round` for ever in a forked process of its own, and kills that process at a random
// moment of its first three rounds, each taking about `cycle`.
inline void kill_at_random_moment(const std::function<void()>& round,
                                  std::chrono::nanoseconds cycle, std::mt19937& random) {
    const pid_t worker = ::fork();
    if (worker == 0) {
        for (;;) round();
    }
    const auto delay = std::uniform_int_distribution<int64_t>(
        0, 3 * std::chrono::duration_cast<std::chrono::microseconds>(cycle).count())(random);
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    ::kill(worker, SIGKILL);
    ::waitpid(worker, nullptr, 0);
}

}  // namespace dakro::testing

namespace dakro::cpu {

// Readable parameters in gtest output.
inline void PrintTo(Isa isa, std::ostream* os) { *os << testing::isa_name(isa); }

}  // namespace dakro::cpu
