// Keeps the shared library's static objects from being destroyed at exit. A
// host may exit while a load thread is using them, and the library is never unloaded before then.
// The linker sends the library's own registrations here; those of the host are not affected.

#include "platform/process_phase.h"

using Destructor = void (*)(void*);

int RegisterForExit(Destructor destructor, void* object, void* library) asm("__real___cxa_atexit");
int FilterForExit(Destructor destructor, void* object, void* library) asm("__wrap___cxa_atexit");
void ReleaseStandardStreams(void* object) asm("_ZNSt8ios_base4InitD1Ev");

int FilterForExit(Destructor destructor, void* object, void* library) {
  // The host's std::cout is flushed only when every user of the streams has let go.
  const bool kept = destructor == ReleaseStandardStreams || destructor == ns_qim::BeginProcessExit;
  return kept ? RegisterForExit(destructor, object, library) : 0;
}
