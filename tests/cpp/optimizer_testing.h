#pragma once

// Helpers shared by the optimizer tests: parameters with gradients, the update rules written out
// once more in the tests' own words, and state blocks built byte by byte with their field map.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "core/tensor.h"
#include "test_support.h"

namespace dakro::testing {

// A one-dimensional Float32 leaf that requires gradients.
inline Tensor parameter(const std::vector<float>& w) {
    Tensor t = f32({w.size()}, w);
    t.requires_grad_(true);
    return t;
}

// Replaces the gradient's values (creating the gradient on first use).
inline void set_grad(Tensor& p, const std::vector<float>& g) {
    if (!p.has_grad()) {
        p.accumulate_grad(f32(p.shape(), g));
        return;
    }
    float* dst = p.grad().data_as<float>();
    for (size_t i = 0; i < g.size(); ++i) dst[i] = g[i];
}

// Copies the weights of `from` into `to` (tensors of equal shapes).
inline void copy_weights(const std::vector<Tensor>& from, std::vector<Tensor>& to) {
    for (size_t k = 0; k < from.size(); ++k) {
        const float* src = from[k].data_as<float>();
        float* dst = to[k].data_as<float>();
        for (size_t i = 0; i < from[k].numel(); ++i) dst[i] = src[i];
    }
}

// The SGD rule for one parameter; buf is null without momentum.
inline void expected_sgd(std::vector<float>& w, const std::vector<float>& g,
                         std::vector<float>* buf, float lr, float momentum, float wd) {
    for (size_t i = 0; i < w.size(); ++i) {
        const float gd = wd == 0.0f ? g[i] : std::fma(wd, w[i], g[i]);
        if (buf == nullptr) {
            w[i] = std::fma(-lr, gd, w[i]);
        } else {
            (*buf)[i] = std::fma(momentum, (*buf)[i], gd);
            w[i] = std::fma(-lr, (*buf)[i], w[i]);
        }
    }
}

struct AdamSettings {
    float lr, beta1, beta2, epsilon, wd;
};

inline void PrintTo(const AdamSettings& s, std::ostream* os) {
    *os << "lr " << s.lr << ", betas " << s.beta1 << " " << s.beta2 << ", epsilon " << s.epsilon
        << ", decay " << s.wd;
}

// The Adam rule for one parameter at step t (counted from 1), one rounding per operation.
inline void expected_adam(std::vector<float>& w, const std::vector<float>& g, std::vector<float>& m,
                          std::vector<float>& v, const AdamSettings& s, uint64_t t) {
    const float bc1 = 1.0f - std::pow(s.beta1, static_cast<float>(t));
    const float bc2 = 1.0f - std::pow(s.beta2, static_cast<float>(t));
    for (size_t i = 0; i < w.size(); ++i) {
        const float gd = s.wd == 0.0f ? g[i] : std::fma(s.wd, w[i], g[i]);
        const float scaled = gd * (1.0f - s.beta1);
        m[i] = std::fma(s.beta1, m[i], scaled);
        const float squared = gd * (gd * (1.0f - s.beta2));
        v[i] = std::fma(s.beta2, v[i], squared);
        const float m_hat = m[i] / bc1;
        const float v_hat = v[i] / bc2;
        const float numerator = s.lr * m_hat;
        const float denominator = std::sqrt(v_hat) + s.epsilon;
        w[i] = w[i] - numerator / denominator;
    }
}

// A state block written field by field, remembering where each field lies so that a test can
// tell which message a cut at any byte must give.
class BlockBuilder {
  public:
    template <typename T>
    BlockBuilder& value(T v) {
        append(&v, sizeof v, false);
        return *this;
    }
    BlockBuilder& f32(float v) { return value(v); }
    BlockBuilder& u64(uint64_t v) { return value(v); }
    BlockBuilder& u8(uint8_t v) { return value(v); }
    // A float vector: its count, then the floats (stored count may be given apart from them).
    BlockBuilder& vector(const std::vector<float>& v) { return vector(v, v.size()); }
    BlockBuilder& vector(const std::vector<float>& v, uint64_t stored_count) {
        u64(stored_count);
        if (!v.empty()) append(v.data(), v.size() * sizeof(float), true);
        return *this;
    }

    const std::string& bytes() const { return bytes_; }
    // Whether a block cut after `length` bytes stops inside the floats of a vector.
    bool cut_in_vector_data(size_t length) const {
        for (const Field& f : fields_) {
            if (f.end > length) return f.vector_data;
        }
        return false;
    }

  private:
    struct Field {
        size_t end;
        bool vector_data;
    };
    void append(const void* p, size_t n, bool vector_data) {
        bytes_.append(static_cast<const char*>(p), n);
        fields_.push_back({bytes_.size(), vector_data});
    }
    std::string bytes_;
    std::vector<Field> fields_;
};

// An output buffer that takes `room` bytes and refuses the rest, like a full disk.
class LimitedBuffer : public std::streambuf {
  public:
    explicit LimitedBuffer(size_t room) : room_(room) {}
    const std::string& written() const { return written_; }

  protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const auto k = std::min<std::streamsize>(n, static_cast<std::streamsize>(room_));
        written_.append(s, static_cast<size_t>(k));
        room_ -= static_cast<size_t>(k);
        return k;
    }
    int_type overflow(int_type c) override {
        if (room_ == 0 || traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::eof();
        }
        written_.push_back(traits_type::to_char_type(c));
        --room_;
        return c;
    }

  private:
    size_t room_;
    std::string written_;
};

}  // namespace dakro::testing
