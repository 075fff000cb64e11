/*
 * Shape-changing and copying operations on contiguous row-major tensors; each builds a new result
 * through Tensor::empty and fills it with memcpy instead of sharing the input's storage. reshape
 * is the common exit for flatten, squeeze and unsqueeze, which only compute a new dimension list.
 * concatenate, stack and slice copy whole contiguous blocks per outer index, and index copies one
 * element into a rank-0 tensor.
 */
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/broadcast.h"
#include "core/checks.h"
#include "core/ops.h"

namespace dakro {

namespace {

// Product of dims[begin, end); 1 for an empty range.
size_t product(const std::vector<size_t>& dims, size_t begin, size_t end) {
    size_t p = 1;
    for (size_t i = begin; i < end; ++i) p *= dims[i];
    return p;
}

// Byte views let the copies below address blocks by byte count, whatever the dtype.
unsigned char* bytes_of(Tensor& t) { return static_cast<unsigned char*>(t.data()); }
const unsigned char* bytes_of(const Tensor& t) {
    return static_cast<const unsigned char*>(t.data());
}

}  // namespace

Tensor reshape(const Tensor& input, const Shape& shape) {
    // Only the element counts must agree, so [2, 3] may become [6] or [3, 2]; the bytes keep their
    // row-major order.
    if (input.numel() != shape.numel()) {
        throw std::runtime_error("reshape: cannot reshape " + input.shape().to_string() + " with " +
                                 std::to_string(input.numel()) + " elements into " +
                                 shape.to_string() + " with " + std::to_string(shape.numel()) +
                                 " elements");
    }
    Tensor result = Tensor::empty(shape, input.dtype(), input.device());
    // Only the bytes the input really holds: the absent tensor gives a zero-filled result.
    if (input.nbytes() > 0) std::memcpy(result.data(), input.data(), input.nbytes());
    return result;
}

Tensor reshape(const Tensor& input, std::initializer_list<size_t> dims) {
    return reshape(input, Shape(dims));
}

// Gives rank 1 even for a scalar: a rank-0 input with one element becomes [1].
Tensor flatten(const Tensor& input) { return reshape(input, Shape({input.numel()})); }

Tensor flatten(const Tensor& input, size_t start_dim, size_t end_dim) {
    const size_t rank = input.ndim();
    if (rank == 0) throw std::runtime_error("flatten: scalar tensor has no dimensions");
    // Both ends are inclusive and must lie inside the shape, so flatten(t, 1, 1) leaves the shape
    // unchanged.
    if (start_dim >= rank || end_dim >= rank) {
        throw std::out_of_range("flatten: dimension out of range");
    }
    if (end_dim < start_dim) throw std::runtime_error("flatten: start_dim must be <= end_dim");
    const auto& dims = input.shape().dimensions();
    // Product of the merged range; a zero dimension in it makes the merged size 0, which keeps
    // reshape's element counts equal. Example: [2, 3, 4] with start 0 and end 1 gives [6, 4].
    size_t merged = 1;
    for (size_t d = start_dim; d <= end_dim; ++d) {
        if (__builtin_mul_overflow(merged, dims[d], &merged)) {
            throw std::overflow_error("flatten: merged dimension of shape " +
                                      input.shape().to_string() + " overflows 64 bits");
        }
    }
    std::vector<size_t> out(dims.begin(), dims.begin() + start_dim);
    out.push_back(merged);
    out.insert(out.end(), dims.begin() + end_dim + 1, dims.end());
    return reshape(input, Shape(out));
}

Tensor squeeze(const Tensor& input) {
    // Drops every size-1 dimension, so [1, 3, 1] becomes [3] and an all-ones shape becomes rank 0.
    std::vector<size_t> out;
    for (size_t d : input.shape().dimensions()) {
        if (d != 1) out.push_back(d);
    }
    return reshape(input, Shape(out));
}

Tensor squeeze(const Tensor& input, size_t dim) {
    if (dim >= input.ndim()) throw std::out_of_range("squeeze: dimension out of range");
    if (input.shape()[dim] != 1) {
        throw std::runtime_error("squeeze: selected dimension must have size 1");
    }
    std::vector<size_t> out = input.shape().dimensions();
    out.erase(out.begin() + dim);
    return reshape(input, Shape(out));
}

Tensor unsqueeze(const Tensor& input, size_t dim) {
    // dim may equal ndim, which appends the new size-1 dimension at the end: [2, 3] with dim 2
    // gives [2, 3, 1].
    if (dim > input.ndim()) throw std::out_of_range("unsqueeze: dimension out of range");
    std::vector<size_t> out = input.shape().dimensions();
    out.insert(out.begin() + dim, 1);
    return reshape(input, Shape(out));
}

Tensor concatenate(const std::vector<Tensor>& tensors, size_t dim) {
    if (tensors.empty()) throw std::runtime_error("concatenate: tensor list cannot be empty");
    const Tensor& first = tensors.front();
    const size_t rank = first.ndim();
    if (rank == 0) throw std::runtime_error("concatenate: scalar tensors are not supported");
    if (dim >= rank) throw std::out_of_range("concatenate: dimension out of range");
    const auto& first_dims = first.shape().dimensions();
    size_t total = 0;
    for (const Tensor& t : tensors) {
        ensure_same_dtype(first, t, "concatenate");
        ensure_same_device(first, t, "concatenate");
        if (t.ndim() != rank) {
            throw std::runtime_error("concatenate: all tensors must have the same rank");
        }
        const auto& dims = t.shape().dimensions();
        for (size_t d = 0; d < rank; ++d) {
            if (d != dim && dims[d] != first_dims[d]) {
                throw std::runtime_error("concatenate: non-concatenated dimensions must match");
            }
        }
        if (__builtin_add_overflow(total, dims[dim], &total)) {
            throw std::overflow_error("concatenate: size of dimension " + std::to_string(dim) +
                                      " overflows 64 bits");
        }
    }
    std::vector<size_t> out_dims = first_dims;
    out_dims[dim] = total;
    Tensor result = Tensor::empty(Shape(out_dims), first.dtype(), first.device());
    // Without bytes there is nothing to copy, however many outer rows the shape counts.
    if (result.nbytes() == 0) return result;

    // Per outer index, each tensor contributes one contiguous block of size(dim) x inner elements.
    const size_t element = dtype_size(first.dtype());
    // Example: [2, 3] and [2, 5] joined on dim 1 give outer 2 and an inner size of one element, so
    // each output row takes 3 then 5 elements from the two inputs in list order.
    const size_t outer = product(first_dims, 0, dim);
    const size_t inner_bytes = product(first_dims, dim + 1, rank) * element;
    unsigned char* out = bytes_of(result);
    for (size_t o = 0; o < outer; ++o) {
        for (const Tensor& t : tensors) {
            // The block size comes from this tensor's own size along dim, since sizes differ
            // there; each tensor's elements for one outer index are contiguous, so outer index o
            // starts at o x block.
            const size_t block = t.shape()[dim] * inner_bytes;
            // A tensor with no elements along dim adds nothing, and its data pointer, null for
            // zero bytes, is never passed to memcpy.
            if (block > 0) std::memcpy(out, bytes_of(t) + o * block, block);
            out += block;
        }
    }
    return result;
}

Tensor stack(const std::vector<Tensor>& tensors, size_t dim) {
    if (tensors.empty()) throw std::runtime_error("stack: tensor list cannot be empty");
    const Tensor& first = tensors.front();
    // dim may equal ndim, putting the new axis last; stacking scalars with dim 0 gives shape [N].
    if (dim > first.ndim()) throw std::out_of_range("stack: dimension out of range");
    for (const Tensor& t : tensors) {
        ensure_same_dtype(first, t, "stack");
        ensure_same_device(first, t, "stack");
        if (t.shape() != first.shape()) {
            throw std::runtime_error("stack: all tensors must have identical shapes");
        }
        // Stacking scalars would otherwise read from the absent tensor, which has rank 0 but no
        // bytes to copy.
        ensure_backed(t, "stack");
    }
    const auto& dims = first.shape().dimensions();
    std::vector<size_t> out_dims = dims;
    out_dims.insert(out_dims.begin() + dim, tensors.size());
    Tensor result = Tensor::empty(Shape(out_dims), first.dtype(), first.device());

    // Block o x N + j of the result is block o of tensor j.
    const size_t outer = product(dims, 0, dim);
    // The inner size runs from the stacked position to the end of the input: two [2, 3] tensors
    // stacked on dim 1 give outer 2 and 3-element copies, forming [2, 2, 3].
    const size_t inner_bytes = product(dims, dim, dims.size()) * dtype_size(first.dtype());
    unsigned char* out = bytes_of(result);
    // A zero inner size means the result has no bytes; returning here keeps memcpy away from null
    // pointers.
    if (inner_bytes == 0) return result;
    for (size_t o = 0; o < outer; ++o) {
        for (const Tensor& t : tensors) {
            // Outer block o of each tensor starts at o x inner_bytes in its own storage, and the
            // copies land in the result in list order.
            std::memcpy(out, bytes_of(t) + o * inner_bytes, inner_bytes);
            out += inner_bytes;
        }
    }
    return result;
}

Tensor index(const Tensor& input, const std::vector<size_t>& indices) {
    if (indices.size() != input.ndim()) {
        throw std::runtime_error("index: expected " + std::to_string(input.ndim()) +
                                 " indices, got " + std::to_string(indices.size()));
    }
    // The flat offset is computed from the indices and the shape before storage is checked; the
    // element is then copied by bytes, so any dtype works.
    const size_t offset = ravel_index(indices, input.shape());
    ensure_backed(input, "index");
    Tensor result = Tensor::empty(Shape(), input.dtype(), input.device());
    const size_t element = dtype_size(input.dtype());
    std::memcpy(result.data(), bytes_of(input) + offset * element, element);
    return result;
}

Tensor index(const Tensor& input, size_t position) {
    if (input.ndim() != 1) throw std::runtime_error("index(position): tensor must be 1D");
    return index(input, std::vector<size_t>{position});
}

Tensor slice(const Tensor& input, size_t dim, size_t start, size_t stop, size_t step) {
    const size_t rank = input.ndim();
    if (rank == 0) throw std::runtime_error("slice: scalar tensors cannot be sliced");
    if (dim >= rank) throw std::out_of_range("slice: dimension out of range");
    if (step == 0) throw std::runtime_error("slice: step cannot be zero");
    const auto& dims = input.shape().dimensions();
    const size_t size = dims[dim];
    // start and stop may both equal size, which gives an empty slice.
    if (start > size || stop > size) throw std::out_of_range("slice: start/stop out of range");
    if (stop < start) throw std::runtime_error("slice: start must be <= stop");
    // ceil((stop - start) / step) without forming stop - start + step - 1, which could overflow.
    const size_t count = stop == start ? 0 : (stop - start - 1) / step + 1;

    std::vector<size_t> out_dims = dims;
    out_dims[dim] = count;
    // The result keeps every dimension except dim, which shrinks to the number of visited
    // positions.
    Tensor result = Tensor::empty(Shape(out_dims), input.dtype(), input.device());

    // Along `dim`, position k of the result is position start + step x k of the input; each one
    // is a contiguous block of the dimensions after `dim`. Only visited positions are computed,
    // and those lie below `size`, so step x k never overflows.
    const size_t outer = product(dims, 0, dim);
    const size_t inner_bytes = product(dims, dim + 1, rank) * dtype_size(input.dtype());
    // Nothing to copy when either the inner block or the count is zero; the result then has no
    // bytes.
    if (inner_bytes == 0 || count == 0) return result;
    const unsigned char* src = bytes_of(input);
    unsigned char* out = bytes_of(result);
    for (size_t o = 0; o < outer; ++o) {
        // Each outer index owns size x inner_bytes of the input; for example start 1, stop 6, step
        // 2 gives count 3 and reads positions 1, 3 and 5 within it.
        const unsigned char* src_outer = src + o * size * inner_bytes;
        for (size_t k = 0; k < count; ++k) {
            std::memcpy(out, src_outer + (start + step * k) * inner_bytes, inner_bytes);
            out += inner_bytes;
        }
    }
    return result;
}

}  // namespace dakro
