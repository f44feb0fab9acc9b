// Systematic Reed-Solomon erasure code over GF(2^8) for the FEC layer (layout in fec_format.h).
//
// The arithmetic runs on ISA-L's table-driven kernels; the encoding matrix is built here, so that
// parity matches the peers' bytes. A ReedSolomon is immutable after construction and may be
// shared by any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qev::platform::kcp {

class ReedSolomon {
 public:
  // data_shards + parity_shards must not exceed 256.
  ReedSolomon(int data_shards, int parity_shards);

  int DataShards() const { return data_; }
  int ParityShards() const { return parity_; }
  // The (data+parity) x data encoding matrix, row by row; its top square is the identity.
  const std::vector<uint8_t>& Matrix() const { return matrix_; }

  // Computes the parity shards from the data shards; every shard is `len` bytes.
  void Encode(uint8_t* const* data, uint8_t* const* parity, size_t len) const;

  // Rebuilds the missing data shards in place. `shards` holds data+parity buffers of `len`
  // bytes each (the missing ones as room to write into), `present` says which hold received
  // bytes. False when fewer than DataShards() shards are present.
  bool ReconstructData(uint8_t* const* shards, const bool* present, size_t len) const;

 private:
  int data_;
  int parity_;
  std::vector<uint8_t> matrix_;
  std::vector<uint8_t> parity_tables_;  // ISA-L tables of the parity rows
};

}  // namespace qev::platform::kcp
