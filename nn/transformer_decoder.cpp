/*
 * Holds a stack of decoder layers built in the constructor, all with the same widths. forward
 * checks the input once, then feeds each layer's output to the next in order. layer(i) gives
 * bounds-checked access to one layer, and parameters() joins the layers' own lists.
 */
#include "nn/transformer_decoder.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace dakro {

TransformerDecoder::TransformerDecoder(size_t embed_dim, size_t num_heads, size_t hidden_dim,
                                       size_t num_layers, bool has_bias)
    : embed_dim_(embed_dim),
      num_heads_(num_heads),
      hidden_dim_(hidden_dim),
      num_layers_(num_layers),
      has_bias_(has_bias) {
    if (embed_dim == 0) {
        throw std::invalid_argument("TransformerDecoder: embed_dim must be greater than zero");
    }
    if (num_heads == 0) {
        throw std::invalid_argument("TransformerDecoder: num_heads must be greater than zero");
    }
    if (hidden_dim == 0) {
        throw std::invalid_argument("TransformerDecoder: hidden_dim must be greater than zero");
    }
    if (num_layers == 0) {
        throw std::invalid_argument("TransformerDecoder: num_layers must be greater than zero");
    }
    // Checked here, so a bad combination fails before any layer is built.
    if (embed_dim % num_heads != 0) {
        throw std::invalid_argument("TransformerDecoder: embed_dim must be divisible by num_heads");
    }
    // Reserving first builds every layer in place, with no reallocation while the vector fills.
    layers_.reserve(num_layers);
    for (size_t i = 0; i < num_layers; ++i) {
        layers_.emplace_back(embed_dim, num_heads, hidden_dim, has_bias);
    }
}

Tensor TransformerDecoder::forward(const Tensor& x) const {
    // The stack's own check, so errors begin with its name; each layer then checks again.
    decoder_layer_validate_input(x, embed_dim_, "TransformerDecoder::forward");
    Tensor y = x;
    for (const TransformerDecoderLayer& layer : layers_) y = layer.forward(y);
    return y;
}

const TransformerDecoderLayer& TransformerDecoder::layer(size_t i) const {
    if (i >= layers_.size()) {
        throw std::out_of_range("TransformerDecoder::layer: index " + std::to_string(i) +
                                " out of range for " + std::to_string(layers_.size()) + " layers");
    }
    return layers_[i];
}

TransformerDecoderLayer& TransformerDecoder::layer(size_t i) {
    // The non-const overload reuses the const one's bounds check. Casting away const is sound
    // because *this is not const here.
    return const_cast<TransformerDecoderLayer&>(std::as_const(*this).layer(i));
}

std::vector<Tensor*> TransformerDecoder::parameters() {
    std::vector<Tensor*> out;
    for (TransformerDecoderLayer& layer : layers_) {
        // Layer 0's entries come first. With has_bias each layer gives 16, so two layers give 32
        // pointers.
        const std::vector<Tensor*> own = layer.parameters();
        out.insert(out.end(), own.begin(), own.end());
    }
    return out;
}

}  // namespace dakro
