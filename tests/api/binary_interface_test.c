/* A host without our header, which knows the library only by its names and slot numbers. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef struct Interface Interface;
/* Mirrors the object's table of virtual functions by position alone: a member moved, added or
   dropped here makes the calls after it land in the wrong slot. The codes are read as uint32_t so
   that they compare equal to the hexadecimal constants in main. */
struct Slots {
  /* The Itanium C++ ABI gives a virtual destructor two entries, so create sits at index 2. */
  void* destructors[2];
  uint32_t (*create)(Interface*, int32_t id, uint32_t flags);
  uint32_t (*run)(Interface*, int32_t id);
  uint32_t (*destroy)(Interface*, int32_t id);
  uint32_t (*bind)(Interface*, int32_t id, const void* items, uint32_t count);
  uint32_t (*destroyAll)(Interface*);
};
struct Interface {
  const struct Slots* slots;
};

int32_t CreateQimInterface(Interface** out);
int32_t DestroyQimInterface(Interface* object);
int32_t QimSpecialFeature(int32_t selector, void* arg1, void* arg2);

static int failures;
static int lines;

#define EXPECT(condition) (void)((condition) || (++failures, puts("failed: " #condition)))

static void CountLine(const char* line) { lines += strncmp(line, "HnxMethodName=2(", 16) == 0; }

int main(void) {
  char version[256] = "";
  QimSpecialFeature(9, version, NULL);
  EXPECT(strcmp(version, "1.0.0.0") == 0);
  QimSpecialFeature(5, (void*)CountLine, NULL);

  Interface* qim = NULL;
  if (CreateQimInterface(&qim) != 0) return 1;
  EXPECT(qim->slots->create(qim, 2, 0x8) == 0xFFD9FFF6);
  EXPECT(qim->slots->run(qim, 2) == 0xFFC6FFBF);
  EXPECT(qim->slots->bind(qim, 2, NULL, 1) == 0xFEFBFFBF);
  EXPECT(qim->slots->destroy(qim, 2) == 0);
  /* The failed method held its id until destroy removed it, so this create tries the load again
     and fails in the same way. */
  EXPECT(qim->slots->create(qim, 2, 0x8) == 0xFFD9FFF6);
  EXPECT(qim->slots->destroyAll(qim) == 0);
  EXPECT(qim->slots->run(qim, 2) == 0xFF8DFFBA);
  EXPECT(DestroyQimInterface(qim) == 0);
  EXPECT(lines == 2);
  return failures;
}
