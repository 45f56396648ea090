#include "cpu/block_copy.h"
#include "cpu/simd/target.h"

#define QIM_ISA neon
#include "cpu/simd/neon.h"
// The body needs the operations above.
#include "cpu/simd/copy_block.h"

namespace ns_qim {

constinit const BlockCopyKernels kBlockCopiesNeon = MakeBlockCopies<neon::BlockCopy>();

}  // namespace ns_qim
