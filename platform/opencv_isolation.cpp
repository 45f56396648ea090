// Cuts the ties between the library's private copy of OpenCV and what it would share with the host.
// The linker binds OpenCV's archives to these definitions. They are hidden, as everything in the
// library is, so the host and the shared libraries keep the real ones.
#include <opencv2/core/hal/interface.h>

#include <cstddef>
#include <string>

// ---- LAPACK -------------------------------------------------------------------------------------
// With all twelve hooks defined here, the archive's own are left out, and with them the machine's
// BLAS, which may start threads as soon as it is loaded. OpenCV falls back on its built-in forms.

#define QIM_DECLINE(hook, ...) \
  int hook(__VA_ARGS__) { return CV_HAL_ERROR_NOT_IMPLEMENTED; }
// NOLINTBEGIN(bugprone-macro-parentheses): T is a type.
#define QIM_DECLINE_GEMM(hook, T)                                                                \
  QIM_DECLINE(hook, const T*, size_t, const T*, size_t, T, const T*, size_t, T, T*, size_t, int, \
              int, int, int)
// NOLINTEND(bugprone-macro-parentheses)

QIM_DECLINE_GEMM(lapack_gemm32f, float)
QIM_DECLINE_GEMM(lapack_gemm32fc, float)
QIM_DECLINE_GEMM(lapack_gemm64f, double)
QIM_DECLINE_GEMM(lapack_gemm64fc, double)
QIM_DECLINE(lapack_LU32f, float*, size_t, int, float*, size_t, int, int*)
QIM_DECLINE(lapack_LU64f, double*, size_t, int, double*, size_t, int, int*)
QIM_DECLINE(lapack_Cholesky32f, float*, size_t, int, float*, size_t, int, bool*)
QIM_DECLINE(lapack_Cholesky64f, double*, size_t, int, double*, size_t, int, bool*)
QIM_DECLINE(lapack_QR32f, float*, size_t, int, int, int, float*, size_t, float*, int*)
QIM_DECLINE(lapack_QR64f, double*, size_t, int, int, int, double*, size_t, double*, int*)
QIM_DECLINE(lapack_SVD32f, float*, size_t, float*, float*, size_t, float*, size_t, int, int, int)
QIM_DECLINE(lapack_SVD64f, double*, size_t, double*, double*, size_t, double*, size_t, int, int,
            int)

// ---- OpenGL -------------------------------------------------------------------------------------
// Never used, and would bring in the whole window system.

extern "C" void* glXGetProcAddressARB(const unsigned char* /*name*/) { return nullptr; }
extern "C" void* glXGetCurrentContext() { return nullptr; }
extern "C" void* glXGetCurrentDisplay() { return nullptr; }

// ---- Protocol buffers ---------------------------------------------------------------------------

namespace google::protobuf {

class EnumDescriptor;

// OpenCV calls this when the process exits, while the host may still be using the shared library.
void ShutdownProtobufLibrary() {}

// The shared library keeps one registry of schemas for the process, and aborts when one is entered
// twice, as by this copy of OpenCV and the host's. Parsing needs no schema, so ours stay out. They
// would only serve to name an enumerator in an error text, which nobody sees.
namespace internal {

struct DescriptorTable;
struct AddDescriptorsRunner {
  explicit AddDescriptorsRunner(const DescriptorTable* table);
};

AddDescriptorsRunner::AddDescriptorsRunner(const DescriptorTable* /*table*/) {}

void AssignDescriptors(const DescriptorTable* /*table*/, bool /*eager*/) {}

const std::string& NameOfEnum(const EnumDescriptor* /*descriptor*/, int /*value*/) {
  static const std::string unnamed;
  return unnamed;
}

}  // namespace internal
}  // namespace google::protobuf
