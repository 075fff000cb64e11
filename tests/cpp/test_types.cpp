/*
 * Checks the core type helpers for dtypes, devices, shapes and strides against fixed expected
 * values. A parameterized suite casts each integer code to DType and compares its name, byte size
 * and numeric class against one table row. Other tests check what happens on codes outside that
 * table, out-of-range Shape and Stride indexing, and the row-major strides that Stride::contiguous
 * derives from a Shape.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

#include "core/device.h"
#include "core/dtype.h"
#include "core/shape.h"

namespace dakro {
namespace {

// Holds the expected values for one DType code: its name, its byte size and three class flags. In
// the table at most one flag is set per row, and all three are false for bool.
struct DTypeRow {
    int code;
    const char* name;
    size_t size;
    bool floating, integral, complex;
};

// gtest would otherwise print the raw bytes, padding included.
void PrintTo(const DTypeRow& c, std::ostream* os) { *os << c.name; }

class DTypeTable : public ::testing::TestWithParam<DTypeRow> {};

TEST_P(DTypeTable, NameSizeAndClass) {
    const DTypeRow& row = GetParam();
    // This cast relies on the DType enumerators having the integer values listed in the table.
    const auto dtype = static_cast<DType>(row.code);
    EXPECT_STREQ(dtype_name(dtype), row.name);
    EXPECT_EQ(dtype_size(dtype), row.size);
    EXPECT_EQ(dtype_is_floating(dtype), row.floating);
    EXPECT_EQ(dtype_is_integral(dtype), row.integral);
    EXPECT_EQ(dtype_is_complex(dtype), row.complex);
}

// The name generator turns each row's name into the test suffix, for example
// AllTypes/DTypeTable.NameSizeAndClass/float32, so names in the table must be unique.
INSTANTIATE_TEST_SUITE_P(AllTypes, DTypeTable,
                         ::testing::Values(DTypeRow{0, "bool", 1, false, false, false},
                                           DTypeRow{1, "int8", 1, false, true, false},
                                           DTypeRow{2, "int16", 2, false, true, false},
                                           DTypeRow{3, "int32", 4, false, true, false},
                                           DTypeRow{4, "int64", 8, false, true, false},
                                           DTypeRow{5, "uint8", 1, false, true, false},
                                           DTypeRow{6, "uint16", 2, false, true, false},
                                           DTypeRow{7, "uint32", 4, false, true, false},
                                           DTypeRow{8, "uint64", 8, false, true, false},
                                           DTypeRow{9, "float16", 2, true, false, false},
                                           DTypeRow{10, "bfloat16", 2, true, false, false},
                                           DTypeRow{11, "float32", 4, true, false, false},
                                           DTypeRow{12, "float64", 8, true, false, false},
                                           DTypeRow{13, "complex64", 8, false, false, true},
                                           DTypeRow{14, "complex128", 16, false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DType, OutOfRangeValues) {
    // Covers the first code past the table (15), a negative code and two large codes. Name and
    // class lookups fall back to "unknown" and false, but dtype_size throws instead of returning a
    // size.
    for (int code : {15, -1, 99, 1 << 30}) {
        const auto dtype = static_cast<DType>(code);
        EXPECT_STREQ(dtype_name(dtype), "unknown") << code;
        EXPECT_FALSE(dtype_is_floating(dtype) || dtype_is_integral(dtype) ||
                     dtype_is_complex(dtype));
        try {
            dtype_size(dtype);
            // This line runs only if dtype_size returned normally.
            FAIL() << "dtype_size accepted " << code;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unknown DType");
        }
    }
}

TEST(Device, TypeAndText) {
    EXPECT_TRUE(Device().is_cpu());
    EXPECT_EQ(Device::cpu().type(), DeviceType::CPU);
    // An unrecognised DeviceType value 7 is kept unchanged by type() and is not CPU, yet to_string
    // still prints "cpu".
    const Device odd(static_cast<DeviceType>(7));
    EXPECT_FALSE(odd.is_cpu());
    EXPECT_EQ(odd.to_string(), "cpu");
    EXPECT_EQ(static_cast<int>(odd.type()), 7);
}

TEST(Shape, CountsAndText) {
    EXPECT_EQ(Shape().rank(), 0u);
    // An empty shape has rank 0 and numel 1, the product of no dimensions. A zero dimension makes
    // numel 0, and {2, 3, 4} gives 2*3*4 = 24.
    EXPECT_EQ(Shape().numel(), 1u);
    EXPECT_EQ(Shape().to_string(), "[]");
    EXPECT_EQ(Shape({0}).numel(), 0u);
    EXPECT_EQ(Shape({0}).to_string(), "[0]");
    EXPECT_EQ(Shape({2, 3}).to_string(), "[2, 3]");
    EXPECT_EQ(Shape({2, 3, 4}).numel(), 24u);
    EXPECT_EQ(Shape({2, 3}).ndim(), 2u);
}

TEST(Shape, EqualityAndIndex) {
    EXPECT_EQ(Shape({2, 3}), Shape(std::vector<size_t>{2, 3}));
    // Equality needs the same rank and the same values, so adding a size-1 dimension at either end
    // gives a different shape.
    EXPECT_NE(Shape({3}), Shape({3, 1}));
    EXPECT_NE(Shape({3}), Shape({1, 3}));
    EXPECT_EQ(Shape({2, 3})[1], 3u);
    try {
        // operator[] checks the index against the rank and throws with this exact message.
        Shape({2, 3})[2];
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Shape index out of range");
    }
}

TEST(Stride, ContiguousLayouts) {
    // The last stride is 1, and each earlier stride is the product of all later dimensions: for
    // {2, 3, 4} that is 4*1 = 4 and then 3*4 = 12.
    EXPECT_EQ(Stride::contiguous(Shape({2, 3, 4})).values(), (std::vector<size_t>{12, 4, 1}));
    EXPECT_EQ(Stride::contiguous(Shape({7})).values(), (std::vector<size_t>{1}));
    // A zero dimension passes through the products: for {2, 0, 3}, dim 1 gets 3 and dim 0 gets 0*3
    // = 0.
    EXPECT_EQ(Stride::contiguous(Shape({2, 0, 3})).values(), (std::vector<size_t>{0, 3, 1}));
    EXPECT_EQ(Stride(Shape({2, 3})).to_string(), "[3, 1]");
    EXPECT_EQ(Stride::contiguous(Shape()).ndim(), 0u);
    EXPECT_EQ(Stride().to_string(), "[]");

    // A stride counts as contiguous only when it equals the row-major strides of the shape. {1, 2}
    // is column-major, and {4, 1} has the wrong rank for a 3-D shape.
    EXPECT_TRUE(Stride(std::vector<size_t>{3, 1}).is_contiguous(Shape({2, 3})));
    EXPECT_FALSE(Stride(std::vector<size_t>{1, 2}).is_contiguous(Shape({2, 3})));
    EXPECT_FALSE(Stride(std::vector<size_t>{4, 1}).is_contiguous(Shape({2, 3, 4})));
    EXPECT_TRUE(Stride().is_contiguous(Shape()));
    try {
        Stride(std::vector<size_t>{3, 1})[2];
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Stride index out of range");
    }
}

}  // namespace
}  // namespace dakro
