#pragma once

#include <cstddef>

#include "platform/ml/Half.h"

// AVX2 + FMA + F16C forms of the kernels, chosen at run time: callers test available() first.
namespace platform::ml::kernels::vector {

bool available();

float dot(const float* a, const float* b, std::size_t n);
float dotHalf(const Half* a, const float* b, std::size_t n);
void axpy(float alpha, const float* x, float* y, std::size_t n);
void axpyHalf(float alpha, const Half* x, float* y, std::size_t n);
void add(const float* x, float* y, std::size_t n);
void gelu(float* values, std::size_t n);
void softmax(float* values, std::size_t n);

}  // namespace platform::ml::kernels::vector

// AVX-512 forms of the kernels a decoding step and the encoder's attention spend their vector time in,
// chosen at run time: callers test available() first.
namespace platform::ml::kernels::vector512 {

bool available();

float dotHalf(const Half* a, const float* b, std::size_t n);
void axpyHalf(float alpha, const Half* x, float* y, std::size_t n);
void gelu(float* values, std::size_t n);
void softmax(float* values, std::size_t n);
// The softmax before its last pass: values = exp(values - max), and 1 / their sum returned, for a caller
// that scales later anyway.
float exponentials(float* values, std::size_t n);

}  // namespace platform::ml::kernels::vector512
