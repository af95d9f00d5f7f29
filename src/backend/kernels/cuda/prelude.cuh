// The CUDA keywords and built-ins the kernel sources use, for clang's CUDA device compilation
// without the CUDA headers: the build needs no toolkit but ptxas, and nothing a toolkit
// installs can change the PTX. clang knows the attributes and the NVVM built-ins; this file
// only gives them their CUDA spellings. Included ahead of every kernel source by the pipeline.
#pragma once

#define __global__ __attribute__((global))
#define __device__ __attribute__((device))
#define __host__ __attribute__((host))
#define __constant__ __attribute__((constant))
#define __shared__ __attribute__((shared))
#define __forceinline__ __inline__ __attribute__((always_inline))
#define __noinline__ __attribute__((noinline))
#define __launch_bounds__(...) __attribute__((launch_bounds(__VA_ARGS__)))

// threadIdx, blockIdx, blockDim and gridDim as values: each use reads the special registers,
// and the compiler drops the reads of the unused components.
struct kyv_cuda_uint3 {
  unsigned int x, y, z;
};
#define threadIdx                                                                                 \
  (kyv_cuda_uint3{(unsigned)__nvvm_read_ptx_sreg_tid_x(), (unsigned)__nvvm_read_ptx_sreg_tid_y(), \
                  (unsigned)__nvvm_read_ptx_sreg_tid_z()})
#define blockIdx                                            \
  (kyv_cuda_uint3{(unsigned)__nvvm_read_ptx_sreg_ctaid_x(), \
                  (unsigned)__nvvm_read_ptx_sreg_ctaid_y(), \
                  (unsigned)__nvvm_read_ptx_sreg_ctaid_z()})
#define blockDim                                           \
  (kyv_cuda_uint3{(unsigned)__nvvm_read_ptx_sreg_ntid_x(), \
                  (unsigned)__nvvm_read_ptx_sreg_ntid_y(), \
                  (unsigned)__nvvm_read_ptx_sreg_ntid_z()})
#define gridDim                                              \
  (kyv_cuda_uint3{(unsigned)__nvvm_read_ptx_sreg_nctaid_x(), \
                  (unsigned)__nvvm_read_ptx_sreg_nctaid_y(), \
                  (unsigned)__nvvm_read_ptx_sreg_nctaid_z()})

static __device__ __forceinline__ unsigned long long __umul64hi(unsigned long long a,
                                                                unsigned long long b) {
  return __nvvm_mulhi_ull(a, b);
}
static __device__ __forceinline__ unsigned int __umulhi(unsigned int a, unsigned int b) {
  return __nvvm_mulhi_ui(a, b);
}
static __device__ __forceinline__ unsigned int atomicAdd(unsigned int* address, unsigned int v) {
  return __nvvm_atom_add_gen_i(reinterpret_cast<int*>(address), static_cast<int>(v));
}
// A load through the read-only data cache (ld.global.nc).
static __device__ __forceinline__ unsigned long long __ldg(const unsigned long long* p) {
  return __nvvm_ldg_ull(p);
}
// __syncthreads is a clang built-in already.
