#include <cassert>
#include <cstddef>

#include "quarvel/fast_gemm_scratch.h"
#include "quarvel/function_table.h"
#include "quarvel/pack_multiply_step.h"

namespace quarvel {
namespace {

// The portable packers and kernels.
struct PortableKernels {
  template <int R, int L>
  static void Pack(const uint8_t* source, const RowPackParams* params, uint8_t* destination) {
    PortableRowPacker<R, L>(source, params, destination);
  }
  template <int R, int C>
  static void Dot(const uint8_t* rows, const uint8_t* cols, const DotKernelParams* params,
                  float* result) {
    PortableDotKernel<R, C>(rows, cols, params, result);
  }
};

#if OSVI_NEON_KERNELS
// The NEON packers and the assembly kernels.
struct NeonKernels {
  template <int R, int L>
  static void Pack(const uint8_t* source, const RowPackParams* params, uint8_t* destination) {
    NeonRowPacker<R, L>()(source, params, destination);
  }
  template <int R, int C>
  static void Dot(const uint8_t* rows, const uint8_t* cols, const DotKernelParams* params,
                  float* result) {
    NeonDotKernel<R, C>()(rows, cols, params, result);
  }
};
#endif

float* AdvanceBytes(float* p, ptrdiff_t bytes) {
  // The result stride counts bytes; added to the float pointer directly, it would move four times
  // too far.
  return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(p) + bytes);
}

// rows mod 2 = r, cols mod 4 = c, depth mod 8 = d. The rhs is packed once
// into its slots; every lhs row pair (then the odd last row) is packed into
// the lhs slot and multiplied with every rhs slot.
template <typename K, int r, int c, int d>
void GemmStepFor(const StepParams* p) {
  // The template arguments must match the params, since only whole groups are counted here: with
  // 11 columns, groups is 2, and columns 8 to 10 are written only if c is 3.
  const ptrdiff_t lhs_stride = p->lhs_packing.stride;
  const ptrdiff_t rhs_stride = p->rhs_packing.stride;
  const ptrdiff_t row_bytes = p->kernel.result_row_stride_bytes;
  const ptrdiff_t rhs_slot_bytes = GemmRhsSlotBytes(p->depth);
  uint8_t* lhs_slot = p->scratch;
  uint8_t* rhs_slots = p->scratch + GemmLhsSlotBytes(p->depth);
  const int32_t groups = p->cols / 4;
  const int32_t pairs = p->rows / 2;
  uint8_t* leftover_slot = rhs_slots + groups * rhs_slot_bytes;

  for (int32_t g = 0; g < groups; ++g) {
    K::template Pack<4, d>(p->rhs + 4 * g * rhs_stride, &p->rhs_packing, rhs_slots + g * rhs_slot_bytes);
  }
  if constexpr (c > 0) K::template Pack<c, d>(p->rhs + 4 * groups * rhs_stride, &p->rhs_packing, leftover_slot);

  for (int32_t pair = 0; pair < pairs; ++pair) {
    K::template Pack<2, d>(p->lhs + 2 * pair * lhs_stride, &p->lhs_packing, lhs_slot);
    float* out = AdvanceBytes(p->result, 2 * pair * row_bytes);
    for (int32_t g = 0; g < groups; ++g) {
      K::template Dot<2, 4>(lhs_slot, rhs_slots + g * rhs_slot_bytes, &p->kernel, out + 4 * g);
    }
    if constexpr (c > 0) K::template Dot<2, c>(lhs_slot, leftover_slot, &p->kernel, out + 4 * groups);
  }
  if constexpr (r == 1) {
    // The lhs slot is free again once the last pair is multiplied. With 5 rows, pairs is 2 and
    // this packs row 4.
    K::template Pack<1, d>(p->lhs + 2 * pairs * lhs_stride, &p->lhs_packing, lhs_slot);
    float* out = AdvanceBytes(p->result, 2 * pairs * row_bytes);
    for (int32_t g = 0; g < groups; ++g) {
      K::template Dot<1, 4>(lhs_slot, rhs_slots + g * rhs_slot_bytes, &p->kernel, out + 4 * g);
    }
    if constexpr (c > 0) K::template Dot<1, c>(lhs_slot, leftover_slot, &p->kernel, out + 4 * groups);
  }
}

// Groups of S matrix rows, n mod S = c, depth mod 8 = d: the vector is
// packed once, then each group of matrix rows in turn.
template <typename K, int S, int c, int d>
void GemvStepFor(const StepParams* p) {
  // One vector row: a second would land on the first, the kernels' row
  // stride being 0 here.
  assert(p->rows == 1);
  // Here the lhs is the vector and the rhs the matrix. One matrix slot is enough because each
  // group is multiplied before the next is packed over it, while the vector slot must stay intact
  // to the end. With S = 6 and 20 matrix rows, groups is 3 and the last 2 rows fill result[18] and
  // result[19].
  const ptrdiff_t stride = p->rhs_packing.stride;
  uint8_t* matrix_slot = p->scratch;
  uint8_t* vector_slot = p->scratch + GemvMatrixSlotBytes(S, p->depth);
  const int32_t groups = p->cols / S;

  K::template Pack<1, d>(p->lhs, &p->lhs_packing, vector_slot);
  for (int32_t g = 0; g < groups; ++g) {
    K::template Pack<S, d>(p->rhs + S * g * stride, &p->rhs_packing, matrix_slot);
    K::template Dot<1, S>(vector_slot, matrix_slot, &p->kernel, p->result + S * g);
  }
  if constexpr (c > 0) {
    K::template Pack<c, d>(p->rhs + S * groups * stride, &p->rhs_packing, matrix_slot);
    K::template Dot<1, c>(vector_slot, matrix_slot, &p->kernel, p->result + S * groups);
  }
}

// Entry r x 32 + c x 8 + d.
template <typename K>
struct GemmEntry {
  template <size_t I>
  static constexpr PackAndMultiplyStep At() {
    // Index 45 gives r = 1, c = 5 % 4 = 1 and d = 5; GemmStepOf must build its index the same way.
    return &GemmStepFor<K, static_cast<int>(I / 32), static_cast<int>(I / 8 % 4), static_cast<int>(I % 8)>;
  }
};

// Entry c x 8 + d.
template <typename K, int S>
struct GemvEntry {
  template <size_t I>
  static constexpr PackAndMultiplyStep At() {
    return &GemvStepFor<K, S, static_cast<int>(I / 8), static_cast<int>(I % 8)>;
  }
};

template <typename K>
struct StepTables {
  // The sizes are the products of the remainder counts: 2 x 4 x 8, 8 x 8 and 6 x 8.
  static constexpr auto gemm = MakeFunctionTable<GemmEntry<K>, 64>();
  static constexpr auto gemv8 = MakeFunctionTable<GemvEntry<K, 8>, 64>();
  static constexpr auto gemv6 = MakeFunctionTable<GemvEntry<K, 6>, 48>();
};

template <typename K>
PackAndMultiplyStep GemmStepOf(int r, int c, int d) {
  return StepTables<K>::gemm[r * 32 + c * 8 + d];
}

template <typename K>
PackAndMultiplyStep GemvStepOf(int group_rows, int c, int d) {
  // Any width but 8 reads the six-row table, so GemvStep has to reject other widths first.
  return group_rows == 8 ? StepTables<K>::gemv8[c * 8 + d] : StepTables<K>::gemv6[c * 8 + d];
}

}  // namespace

StepParams MakeStepParams(int32_t rows, int32_t cols, int32_t depth, const uint8_t* lhs,
                          const uint8_t* rhs, int32_t lhs_offset, int32_t rhs_offset, float scale,
                          float* result, int32_t result_row_stride_bytes, uint8_t* scratch) {
  // Multiplied unsigned so that a large product wraps modulo 2^32 instead of overflowing a signed
  // int; offsets -3 and -5 at depth 10 still give 150.
  const uint32_t offset_product = static_cast<uint32_t>(lhs_offset) *
                                  static_cast<uint32_t>(rhs_offset) * static_cast<uint32_t>(depth);
  StepParams params;
  params.rows = rows;
  params.cols = cols;
  params.depth = depth;
  params.lhs = lhs;
  params.rhs = rhs;
  params.result = result;
  params.scratch = scratch;
  // Each side carries the other side's offset, because the cross terms of (a + x)(b + y) are a * y
  // and b * x. The constant term goes with the lhs alone, so it is not counted twice.
  params.lhs_packing = {depth, depth, rhs_offset, static_cast<int32_t>(offset_product)};
  params.rhs_packing = {depth, depth, lhs_offset, 0};
  params.kernel = {depth, scale, result_row_stride_bytes};
  return params;
}

PackAndMultiplyStep GemmStep(KernelSet set, int r, int c, int d) {
  // A 5 x 11 product at depth 20 has r = 1, c = 3, d = 4 and so takes entry 32 + 24 + 4 = 60.
  if (r < 0 || r > 1 || c < 0 || c > 3 || d < 0 || d > 7) return nullptr;
#if OSVI_NEON_KERNELS
  if (set == KernelSet::kNeon) return GemmStepOf<NeonKernels>(r, c, d);
#endif
  // A kernel set that is not compiled in yields null, so the result must be tested before it is
  // called.
  return set == KernelSet::kPortable ? GemmStepOf<PortableKernels>(r, c, d) : nullptr;
}

PackAndMultiplyStep GemvStep(KernelSet set, int group_rows, int c, int d) {
  // The bound on c follows the group width: c = 6 is valid for 8 rows, but for 6 it would give
  // index 48, just past the end of gemv6.
  if ((group_rows != 8 && group_rows != 6) || c < 0 || c >= group_rows || d < 0 || d > 7) {
    return nullptr;
  }
#if OSVI_NEON_KERNELS
  if (set == KernelSet::kNeon) return GemvStepOf<NeonKernels>(group_rows, c, d);
#endif
  return set == KernelSet::kPortable ? GemvStepOf<PortableKernels>(group_rows, c, d) : nullptr;
}

}  // namespace quarvel
