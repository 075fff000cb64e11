"""A first look at the engine: tensors, broadcasting, matrix products and gradients."""

import _zoruvero as zv


def main() -> None:
    print(zv.__doc__)
    print("version", zv.__version__)

    # Tensors start zero-filled; elements are set through rank-0 tensors and stacking.
    w = zv.stack([zv.ones([3]) * float(i + 1) for i in range(2)], 0)  # [2, 3]
    w.requires_grad_(True)
    x = zv.ones([4, 2]) * 0.5
    y = x @ w + zv.ones([3])  # [4, 2] x [2, 3], then a broadcast [3] row
    loss = zv.mean(y * y)
    print("y =", y.tolist())
    print("loss =", loss.item())

    loss.backward()
    print("d loss / d w =", w.grad().tolist())

    ids = zv.tensor([5, 7, 11])
    print("token ids", ids.dtype, zv.tensor_to_int64(ids))
    print(zv.Shape([2, 3, 4]), "has strides", zv.Stride(zv.Shape([2, 3, 4])))


if __name__ == "__main__":
    main()
