"""A first look at the engine: what the module offers and a few of its values."""

import _zoruvero as zv


def main() -> None:
    print(zv.__doc__)
    print("version", zv.__version__)
    shape = zv.Shape([2, 3, 4])
    print("shape", shape, "numel", shape.numel(), "strides", zv.Stride(shape))
    for dtype in (zv.Float32, zv.Int64, zv.BFloat16):
        print(f"{dtype}: {zv.dtype_name(dtype)}, {zv.dtype_size(dtype)} bytes")
    print("device", zv.Device.cpu())


if __name__ == "__main__":
    main()
