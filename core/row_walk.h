#pragma once

// Incremental row-major walk shared by the operations that read their operands through strides
// (broadcast arithmetic, transposes): the coordinates advance like an odometer, so no element
// pays for an index conversion.

#include <array>
#include <cstddef>
#include <vector>

namespace dakro {

// Visits the rows (runs along the last dimension) of a row-major walk over `dims`, in order.
// For row number r it calls row(r, offsets), where offsets[k] is the element offset of the row's
// first element in operand k, whose stride per dimension is strides[k][d] (0 where the operand
// is broadcast). Rank 0 is one row of one element; a zero dimension gives no rows.
template <size_t N, typename Row>
void for_each_row(const std::vector<size_t>& dims,
                  const std::array<std::vector<size_t>, N>& strides, Row&& row) {
    std::array<size_t, N> offsets{};
    const size_t rank = dims.size();
    if (rank == 0) {
        row(size_t{0}, offsets);
        return;
    }
    size_t rows = 1;
    for (size_t d : dims) {
        if (d == 0) return;
    }
    for (size_t d = 0; d + 1 < rank; ++d) rows *= dims[d];
    std::vector<size_t> coord(rank, 0);
    for (size_t r = 0; r < rows; ++r) {
        row(r, offsets);
        for (size_t d = rank - 1; d-- > 0;) {
            for (size_t k = 0; k < N; ++k) offsets[k] += strides[k][d];
            if (++coord[d] < dims[d]) break;
            for (size_t k = 0; k < N; ++k) offsets[k] -= strides[k][d] * dims[d];
            coord[d] = 0;
        }
    }
}

}  // namespace dakro
