/*
 * Builds one post-norm decoder block from causal self-attention, a feed-forward block and two
 * layer norms that share one epsilon. forward runs attention, adds the residual, normalises, then
 * runs the feed-forward block, adds the residual and normalises again.
 * decoder_layer_validate_input holds the input checks that both this layer and the stack run
 * first. parameters() lists the block's tensors in a fixed order.
 */
#include "nn/transformer_decoder_layer.h"

#include <stdexcept>

#include "core/ops.h"

namespace dakro {

namespace {

// The single-precision value 1e-5f (bits 0x3727C5AC).
constexpr float layer_norm_eps = 1e-5f;

}  // namespace

TransformerDecoderLayer::TransformerDecoderLayer(size_t embed_dim, size_t num_heads,
                                                 size_t hidden_dim, bool has_bias)
    : embed_dim_(embed_dim),
      num_heads_(num_heads),
      hidden_dim_(hidden_dim),
      has_bias_(has_bias),
      self_attention_(embed_dim, num_heads, has_bias, true),
      feed_forward_(embed_dim, hidden_dim, has_bias),
      norm1_(embed_dim, layer_norm_eps),
      norm2_(embed_dim, layer_norm_eps) {}

size_t decoder_layer_validate_input(const Tensor& x, size_t embed_dim, const std::string& name) {
    // The checks run in a fixed order, so a 4D Int32 tensor is reported for its rank, not its
    // type.
    if (x.ndim() != 2 && x.ndim() != 3) throw std::runtime_error(name + ": input must be 2D or 3D");
    if (x.dtype() != DType::Float32) {
        throw std::runtime_error(name + ": only Float32 is currently supported");
    }
    if (!x.device().is_cpu()) {
        throw std::runtime_error(name + ": only CPU device is currently supported");
    }
    const size_t last = x.shape()[x.ndim() - 1];
    if (last != embed_dim) {
        throw std::runtime_error(name + ": input last dimension must be " +
                                 std::to_string(embed_dim) + ", got " + std::to_string(last) +
                                 " for input shape " + x.shape().to_string());
    }
    const size_t seq = x.shape()[x.ndim() - 2];
    // A [2, 0, E] input fails here, after its width has passed.
    if (seq == 0) throw std::runtime_error(name + ": sequence length must be greater than zero");
    return seq;
}

Tensor TransformerDecoderLayer::forward(const Tensor& x) const {
    decoder_layer_validate_input(x, embed_dim_, "TransformerDecoderLayer::forward");
    const Tensor a = self_attention_.forward(x);
    // The residual is added before the norm, so norm1 sees x + attention(x).
    const Tensor h = norm1_.forward(add(x, a));
    const Tensor f = feed_forward_.forward(h);
    // The second residual uses the normalised h, not the original x.
    return norm2_.forward(add(h, f));
}

std::vector<Tensor*> TransformerDecoderLayer::parameters() {
    MultiHeadAttention& att = self_attention_;
    std::vector<Tensor*> out = {&att.q_weight(), &att.k_weight(), &att.v_weight(),
                                &att.out_weight()};
    // Attention biases exist only with has_bias.
    if (has_bias_) {
        out.insert(out.end(), {&att.q_bias(), &att.k_bias(), &att.v_bias(), &att.out_bias()});
    }
    out.insert(out.end(), {&feed_forward_.input_weight(), &feed_forward_.output_weight()});
    if (has_bias_) {
        out.insert(out.end(), {&feed_forward_.input_bias(), &feed_forward_.output_bias()});
    }
    // The norms' weight and bias are always listed, whatever has_bias says. That gives 4 + 2 + 4 =
    // 10 entries without biases and 4 + 4 + 2 + 2 + 4 = 16 with them.
    out.insert(out.end(), {&norm1_.weight(), &norm1_.bias(), &norm2_.weight(), &norm2_.bias()});
    return out;
}

}  // namespace dakro
