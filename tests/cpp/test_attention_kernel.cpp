#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "core/kernels/kernel_table.h"
#include "tests/cpp/test_support.h"

namespace dakro {
namespace {

using kernels::Band;
using testing::bits;
using testing::isa_name;
using testing::isa_paths;
using testing::random_values;

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr double dinf = std::numeric_limits<double>::infinity();

uint64_t dbits(double x) { return std::bit_cast<uint64_t>(x); }

// rows output rows (queries, or keys for FromRow), n columns per head (the inner length of the
// scores), count terms per row (keys, or queries), the band with its past, and pad extra
// elements at the end of every stored row.
struct KernelCase {
    size_t rows, n, count;
    Band band;
    size_t past, pad;
};

std::string case_name(const KernelCase& c) {
    const char* band = c.band == Band::All ? "all" : c.band == Band::UpToRow ? "upto" : "from";
    return std::to_string(c.rows) + "x" + std::to_string(c.n) + "x" + std::to_string(c.count) +
           "_" + band + std::to_string(c.past) + "_pad" + std::to_string(c.pad);
}

void PrintTo(const KernelCase& c, std::ostream* os) { *os << case_name(c); }

// Terms [first, last) of row r, written out from the band's definition.
std::pair<size_t, size_t> terms_of(const KernelCase& c, size_t r) {
    size_t first = c.count, last = 0;
    for (size_t k = 0; k < c.count; ++k) {
        const bool takes = c.band == Band::All || (c.band == Band::UpToRow && k <= r + c.past) ||
                           (c.band == Band::FromRow && k + c.past >= r);
        if (!takes) continue;
        if (first == c.count) first = k;
        last = k + 1;
    }
    return {first < last ? first : last, last};
}

bool causal(const KernelCase& c) { return c.band != Band::All; }

// Widths and lengths that are no multiple of any vector width, and some that are, with every
// band and a past before the first query; key rows of a block of queries that starts at `past`
// (FromRow with rows = past + count). The last two have more keys than a column panel and
// more queries than a row block, so that the causal limit leaves whole panels out of the first
// blocks (and, in the last, keys that no query sees).
const KernelCase cases[] = {
    {1, 1, 1, Band::All, 0, 0},        {7, 5, 9, Band::All, 0, 1},
    {13, 37, 19, Band::UpToRow, 0, 3}, {9, 32, 9, Band::UpToRow, 0, 0},
    {4, 48, 11, Band::UpToRow, 6, 2},  {11, 17, 11, Band::FromRow, 0, 1},
    {6, 64, 10, Band::FromRow, 3, 0},  {3, 70, 33, Band::All, 0, 5},
    {17, 9, 17, Band::UpToRow, 0, 0},  {2, 3, 0, Band::All, 0, 1},
    {13, 9, 5, Band::FromRow, 8, 0},   {40, 20, 75, Band::UpToRow, 35, 1},
    {20, 7, 40, Band::UpToRow, 0, 0},
};

class AttentionKernel : public testing::OnIsaPath<std::tuple<cpu::Isa, KernelCase>> {
  protected:
    const KernelCase& kc() const { return std::get<1>(GetParam()); }
};

// The kernels whose rows are queries (scores, softmax and its backward): the cases of every band
// but FromRow.
class QueryRowKernel : public AttentionKernel {};

// Each score is the ascending double chain of its row pair, times the scale; entries past a
// query's last key keep their old bits. The second fill puts 2^60 at term 1 and -2^60 at the
// last term, so only the ascending order gives exactly the first term alone.
TEST_P(QueryRowKernel, ScoresAreAscendingDoubleChainsScaled) {
    const KernelCase& c = kc();
    const size_t ld = c.n + c.pad, lds = c.count + c.pad;
    for (bool cancelling : {false, true}) {
        SCOPED_TRACE(cancelling ? "cancelling" : "random");
        std::vector<float> a = random_values(c.rows * ld, 1, 1.0f, 6);
        std::vector<float> b = random_values(c.count * ld, 2, 1.0f, 6);
        if (cancelling && c.n >= 3) {
            for (size_t r = 0; r < c.rows; ++r) a[r * ld + 1] = a[r * ld + c.n - 1] = 0x1p30f;
            for (size_t k = 0; k < c.count; ++k) {
                b[k * ld + 1] = 0x1p30f;
                b[k * ld + c.n - 1] = -0x1p30f;
            }
        }
        std::vector<double> s(c.rows * lds + 1, -7.25), expected = s;
        const double scale = 1.0 / std::sqrt(double(c.n));
        for (size_t r = 0; r < c.rows; ++r) {
            for (size_t k = terms_of(c, r).first; k < terms_of(c, r).second; ++k) {
                double d = 0.0;
                for (size_t u = 0; u < c.n; ++u)
                    d = d + double(a[r * ld + u]) * double(b[k * ld + u]);
                expected[r * lds + k] = scale * d;
            }
        }
        kernels::table().scores_f64(c.rows, c.n, c.count, a.data(), ld, b.data(), ld, scale,
                                    causal(c), c.past, s.data(), lds);
        for (size_t i = 0; i < s.size(); ++i) {
            ASSERT_EQ(dbits(s[i]), dbits(expected[i])) << "row " << i / lds << " col " << i % lds;
        }
    }
}

// Scores with NaN, infinities and a row whose every key is excluded or not finite. The softmax
// is written out: maximum, exponentials of the finite scores, their ascending sum, and the
// weights; a +inf score makes every exponential 0, so its row has no weight at all.
TEST_P(QueryRowKernel, SoftmaxWeightsFiniteKeysOfRowsWithANonzeroTotal) {
    const KernelCase& c = kc();
    const size_t ld = c.count + c.pad;
    std::vector<double> s(c.rows * ld);
    const std::vector<float> v = random_values(s.size(), 3, 4.0f, 3);
    for (size_t i = 0; i < s.size(); ++i) s[i] = v[i];
    const double specials[] = {std::nan(""), dinf, -dinf, 800.0, -800.0};
    for (size_t i = 3; i < s.size(); i += 5) s[i] = specials[(i / 5) % 5];
    if (c.rows > 2 && c.count > 0) {
        for (size_t k = 0; k < c.count; ++k) s[2 * ld + k] = k % 2 ? std::nan("") : -dinf;
    }
    // A zero maximum of either sign, the first one -0.0.
    if (c.rows > 1) {
        for (size_t k = 0; k < c.count; ++k) s[ld + k] = k % 3 == 2 ? -1.5 : (k % 3 ? 0.0 : -0.0);
    }
    std::vector<double> p(c.rows * ld, -1.0), expected_p = p;
    std::vector<float> P(p.size(), -1.0f), gate(p.size(), -1.0f), expected_P = P, expected_g = gate;
    for (size_t r = 0; r < c.rows; ++r) {
        const size_t visible = terms_of(c, r).second;
        double m = -dinf;
        for (size_t k = 0; k < visible; ++k) {
            if (m < s[r * ld + k]) m = s[r * ld + k];
        }
        std::vector<double> e(c.count, 0.0);
        double total = 0.0;
        for (size_t k = 0; k < visible; ++k) {
            if (!std::isfinite(s[r * ld + k])) continue;
            e[k] = std::exp(s[r * ld + k] - m);
            total = total + e[k];
        }
        for (size_t k = 0; k < c.count; ++k) {
            const bool weighted = k < visible && std::isfinite(s[r * ld + k]) && total != 0.0;
            expected_p[r * ld + k] = weighted ? e[k] / total : 0.0;
            expected_P[r * ld + k] = static_cast<float>(expected_p[r * ld + k]);
            expected_g[r * ld + k] = weighted ? 1.0f : 0.0f;
        }
    }
    kernels::table().softmax_f64(c.rows, c.count, s.data(), ld, causal(c), c.past, p.data(),
                                 P.data(), gate.data(), ld);
    for (size_t i = 0; i < p.size(); ++i) {
        ASSERT_EQ(dbits(p[i]), dbits(expected_p[i])) << "row " << i / ld << " key " << i % ld;
        ASSERT_EQ(bits(P[i]), bits(expected_P[i])) << i;
        ASSERT_EQ(bits(gate[i]), bits(expected_g[i])) << i;
    }
    // In place, without the optional outputs.
    kernels::table().softmax_f64(c.rows, c.count, s.data(), ld, causal(c), c.past, s.data(),
                                 nullptr, nullptr, ld);
    for (size_t i = 0; i < p.size(); ++i) {
        if (i % ld >= c.count) continue;
        ASSERT_EQ(dbits(s[i]), dbits(expected_p[i])) << i;
    }
}

// Coefficients read straight (row-major) or transposed, with zeros; an infinity in the source
// behind every zero coefficient must stay out of the sums.
struct Coefficients {
    size_t row, col;  // c(r, k) = data[r * row + k * col]
};

Coefficients layout(const KernelCase& c, bool transposed) {
    const size_t ld = (transposed ? c.rows : c.count) + c.pad;
    return transposed ? Coefficients{1, ld} : Coefficients{ld, 1};
}

TEST_P(AttentionKernel, FusedWeightedSumTakesTheNonzeroTermsInOrder) {
    const KernelCase& c = kc();
    const size_t ld = c.n + c.pad;
    for (bool transposed : {false, true}) {
        SCOPED_TRACE(transposed ? "transposed" : "straight");
        const Coefficients at = layout(c, transposed);
        std::vector<float> coef =
            random_values((c.rows + c.count + c.pad) * (c.count + c.rows + c.pad), 4, 1.0f, 6);
        std::vector<float> src = random_values(c.count * ld + 1, 5, 1.0f, 6);
        for (size_t r = 0; r < c.rows; ++r) {
            for (size_t k = 0; k < c.count; ++k) {
                if ((r + 2 * k) % 5 != 0) continue;
                coef[r * at.row + k * at.col] = 0.0f;
                if (c.n > 0) src[k * ld + (r % c.n)] = inf;
            }
        }
        // The infinities go where no row's nonzero coefficient reaches them.
        for (size_t k = 0; k < c.count; ++k) {
            for (size_t u = 0; u < c.n; ++u) {
                if (src[k * ld + u] != inf) continue;
                bool used = false;
                for (size_t r = 0; r < c.rows; ++r) {
                    const auto [first, last] = terms_of(c, r);
                    used =
                        used || (k >= first && k < last && coef[r * at.row + k * at.col] != 0.0f);
                }
                if (used) src[k * ld + u] = 0.5f;
            }
        }
        std::vector<float> out = random_values(c.rows * ld + 1, 6, 1.0f, 6), expected = out;
        for (size_t r = 0; r < c.rows; ++r) {
            for (size_t k = terms_of(c, r).first; k < terms_of(c, r).second; ++k) {
                const float ck = coef[r * at.row + k * at.col];
                if (ck == 0.0f) continue;
                for (size_t u = 0; u < c.n; ++u) {
                    expected[r * ld + u] = std::fma(ck, src[k * ld + u], expected[r * ld + u]);
                }
            }
        }
        kernels::table().weighted_sum_fma(c.rows, c.n, c.count, coef.data(), at.row, at.col, c.band,
                                          c.past, src.data(), ld, out.data(), ld);
        for (size_t i = 0; i < out.size(); ++i) {
            ASSERT_EQ(bits(out[i]), bits(expected[i])) << "row " << i / ld << " col " << i % ld;
        }
    }
}

TEST_P(AttentionKernel, RoundedWeightedSumTakesTheGatedTermsInOrder) {
    const KernelCase& c = kc();
    const size_t ld = c.n + c.pad;
    for (bool transposed : {false, true}) {
        SCOPED_TRACE(transposed ? "transposed" : "straight");
        const Coefficients at = layout(c, transposed);
        const size_t size = (c.rows + c.count + c.pad) * (c.count + c.rows + c.pad);
        const std::vector<float> cf = random_values(size, 7, 1.0f, 8);
        std::vector<double> coef(cf.begin(), cf.end());
        std::vector<float> gate(size, 1.0f);
        std::vector<float> src = random_values(c.count * ld + 1, 8, 1.0f, 6);
        for (size_t r = 0; r < c.rows; ++r) {
            for (size_t k = 0; k < c.count; ++k) {
                const size_t i = r * at.row + k * at.col;
                // A coefficient of 0 still takes part; a closed gate keeps even an infinity out.
                if ((r + k) % 4 == 1) coef[i] = 0.0;
                if ((r + 2 * k) % 5 == 0) gate[i] = 0.0f;
            }
        }
        if (c.n > 0 && c.count > 0) src[(c.count - 1) * ld] = inf;
        for (size_t r = 0; r < c.rows; ++r) {
            const auto [first, last] = terms_of(c, r);
            const size_t i = r * at.row + (c.count - 1) * at.col;
            if (c.count > 0 && c.count - 1 >= first && c.count - 1 < last) gate[i] = 0.0f;
        }
        std::vector<float> out = random_values(c.rows * ld + 1, 9, 1.0f, 6), expected = out;
        for (size_t r = 0; r < c.rows; ++r) {
            for (size_t k = terms_of(c, r).first; k < terms_of(c, r).second; ++k) {
                const size_t i = r * at.row + k * at.col;
                if (gate[i] == 0.0f) continue;
                for (size_t u = 0; u < c.n; ++u) {
                    const float term = static_cast<float>(coef[i] * double(src[k * ld + u]));
                    expected[r * ld + u] = expected[r * ld + u] + term;
                }
            }
        }
        kernels::table().weighted_sum_rounded(c.rows, c.n, c.count, coef.data(), gate.data(),
                                              at.row, at.col, c.band, c.past, src.data(), ld,
                                              out.data(), ld);
        for (size_t i = 0; i < out.size(); ++i) {
            ASSERT_EQ(bits(out[i]), bits(expected[i])) << "row " << i / ld << " col " << i % ld;
        }
    }
}

// dot takes only the keys with P != 0 (an infinite dP behind a zero P stays out of it); ds is
// written for every key and nothing past the last.
TEST_P(QueryRowKernel, SoftmaxGradientDotSkipsZeroProbabilities) {
    const KernelCase& c = kc();
    const size_t ld = c.count + c.pad;
    std::vector<float> P = random_values(c.rows * ld, 10, 1.0f, 6);
    const std::vector<float> d = random_values(c.rows * ld, 11, 1.0f, 6);
    std::vector<double> dP(d.begin(), d.end());
    for (size_t i = 2; i < P.size(); i += 3) {
        P[i] = 0.0f;
        dP[i] = i % 2 ? dinf : std::nan("");
    }
    const double scale = 0.3;
    std::vector<double> ds(P.size(), -3.5), expected = ds;
    for (size_t r = 0; r < c.rows; ++r) {
        const size_t visible = terms_of(c, r).second;
        double dot = 0.0;
        for (size_t k = 0; k < visible; ++k) {
            if (P[r * ld + k] != 0.0f) dot = dot + double(P[r * ld + k]) * dP[r * ld + k];
        }
        for (size_t k = 0; k < visible; ++k) {
            expected[r * ld + k] = scale * ((dP[r * ld + k] - dot) * double(P[r * ld + k]));
        }
    }
    kernels::table().softmax_grad_f64(c.rows, c.count, P.data(), dP.data(), ld, causal(c), c.past,
                                      scale, ds.data());
    for (size_t i = 0; i < ds.size(); ++i) {
        if (P[i] == 0.0f && i % ld < terms_of(c, i / ld).second) {
            ASSERT_TRUE(std::isnan(ds[i])) << i;  // (inf or NaN) * 0
            continue;
        }
        ASSERT_EQ(dbits(ds[i]), dbits(expected[i])) << "row " << i / ld << " key " << i % ld;
    }
}

std::string param_name(const ::testing::TestParamInfo<std::tuple<cpu::Isa, KernelCase>>& info) {
    return isa_name(std::get<0>(info.param)) + "_" + case_name(std::get<1>(info.param));
}

std::vector<KernelCase> query_cases() {
    std::vector<KernelCase> out;
    for (const KernelCase& c : cases) {
        if (c.band != Band::FromRow) out.push_back(c);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Shapes, AttentionKernel,
                         ::testing::Combine(::testing::ValuesIn(isa_paths),
                                            ::testing::ValuesIn(cases)),
                         param_name);
INSTANTIATE_TEST_SUITE_P(Shapes, QueryRowKernel,
                         ::testing::Combine(::testing::ValuesIn(isa_paths),
                                            ::testing::ValuesIn(query_cases())),
                         param_name);

}  // namespace
}  // namespace dakro
