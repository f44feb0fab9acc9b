#include "platform/kcp/reed_solomon.h"

#include <isa-l/erasure_code.h>

#include <cassert>

namespace qev::platform::kcp {
namespace {

// a^n in GF(2^8), with 0^0 = 1.
uint8_t GfPow(uint8_t a, int n) {
  uint8_t result = 1;
  for (int i = 0; i < n; ++i) result = gf_mul(result, a);
  return result;
}

// rows x inner times inner x cols.
std::vector<uint8_t> GfMultiply(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                                int rows, int inner, int cols) {
  std::vector<uint8_t> out(static_cast<size_t>(rows) * cols, 0);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      uint8_t sum = 0;
      for (int i = 0; i < inner; ++i) sum ^= gf_mul(a[r * inner + i], b[i * cols + c]);
      out[r * cols + c] = sum;
    }
  }
  return out;
}

}  // namespace

ReedSolomon::ReedSolomon(int data_shards, int parity_shards)
    : data_(data_shards), parity_(parity_shards) {
  assert(data_shards > 0 && parity_shards > 0 && data_shards + parity_shards <= 256);
  const int total = data_ + parity_;
  std::vector<uint8_t> vandermonde(static_cast<size_t>(total) * data_);
  for (int r = 0; r < total; ++r) {
    for (int c = 0; c < data_; ++c) vandermonde[r * data_ + c] = GfPow(static_cast<uint8_t>(r), c);
  }
  // Every square subset of the Vandermonde rows is invertible; multiplying by the inverse of the
  // top square keeps that and turns the top into the identity, so data shards pass unchanged.
  std::vector<uint8_t> top(vandermonde.begin(), vandermonde.begin() + data_ * data_);
  std::vector<uint8_t> top_inverse(top.size());
  gf_invert_matrix(top.data(), top_inverse.data(), data_);
  matrix_ = GfMultiply(vandermonde, top_inverse, total, data_, data_);

  parity_tables_.resize(32u * data_ * parity_);
  ec_init_tables(data_, parity_, matrix_.data() + data_ * data_, parity_tables_.data());
}

void ReedSolomon::Encode(uint8_t* const* data, uint8_t* const* parity, size_t len) const {
  ec_encode_data(static_cast<int>(len), data_, parity_, const_cast<uint8_t*>(parity_tables_.data()),
                 const_cast<uint8_t**>(data), const_cast<uint8_t**>(parity));
}

bool ReedSolomon::ReconstructData(uint8_t* const* shards, const bool* present, size_t len) const {
  // Take the first data_ present shards; the matching rows of the encoding matrix map the data
  // onto them, so the inverse of that square maps them back onto the data.
  std::vector<int> rows;
  std::vector<int> missing;
  for (int i = 0; i < data_ + parity_ && static_cast<int>(rows.size()) < data_; ++i) {
    if (present[i]) rows.push_back(i);
  }
  if (static_cast<int>(rows.size()) < data_) return false;
  for (int i = 0; i < data_; ++i) {
    if (!present[i]) missing.push_back(i);
  }
  if (missing.empty()) return true;

  std::vector<uint8_t> square(static_cast<size_t>(data_) * data_);
  for (int r = 0; r < data_; ++r) {
    for (int c = 0; c < data_; ++c) square[r * data_ + c] = matrix_[rows[r] * data_ + c];
  }
  std::vector<uint8_t> inverse(square.size());
  if (gf_invert_matrix(square.data(), inverse.data(), data_) != 0) return false;

  const int n = static_cast<int>(missing.size());
  std::vector<uint8_t> decode(static_cast<size_t>(n) * data_);
  std::vector<uint8_t*> sources(data_);
  std::vector<uint8_t*> targets(n);
  for (int j = 0; j < n; ++j) {
    for (int c = 0; c < data_; ++c) decode[j * data_ + c] = inverse[missing[j] * data_ + c];
    targets[j] = shards[missing[j]];
  }
  for (int r = 0; r < data_; ++r) sources[r] = shards[rows[r]];
  std::vector<uint8_t> tables(32u * data_ * n);
  ec_init_tables(data_, n, decode.data(), tables.data());
  ec_encode_data(static_cast<int>(len), data_, n, tables.data(), sources.data(), targets.data());
  return true;
}

}  // namespace qev::platform::kcp
