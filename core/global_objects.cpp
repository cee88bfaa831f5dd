#include "core/global_objects.h"

namespace {

GlobalObjectRow* gRows = nullptr;  // sorted by row; constant-initialised

struct Destructor {
  void (*destroy)(void*);
  void* object;
};
constexpr int kMaxDestructors = 64;
Destructor gDestructors[kMaxDestructors];
int gDestructorCount = 0;

}  // namespace

// Defined true by a program that loads the driver: its load builds the rows.
extern const bool programLoadsDriver __attribute__((weak));

GlobalObjectRow::GlobalObjectRow(GlobalRow row, void (*build)()) : row_(row), build_(build) {
  GlobalObjectRow** at = &gRows;
  while (*at != nullptr && (*at)->row_ <= row) at = &(*at)->next_;
  next_ = *at;
  *at = this;
}

void BuildGlobalObjects() {
  for (GlobalObjectRow* r = gRows; r != nullptr; r = r->next_) {
    if (r->built_) continue;
    r->built_ = true;
    r->build_();
  }
}

void DestroyGlobalObjects() {
  while (gDestructorCount > 0) {
    Destructor d = gDestructors[--gDestructorCount];
    d.destroy(d.object);
  }
  for (GlobalObjectRow* r = gRows; r != nullptr; r = r->next_) r->built_ = false;
}

void RegisterGlobalDestructor(void (*destroy)(void*), void* object) {
  // The table has fewer rows than places; a full list is a fault of the table.
  if (gDestructorCount < kMaxDestructors) gDestructors[gDestructorCount++] = {destroy, object};
}

int LiveGlobalObjects() { return gDestructorCount; }

namespace {

// Before main and after it, for a program that does not load the driver.
struct StandaloneGlobals {
  StandaloneGlobals() {
    if (!Loads()) BuildGlobalObjects();
  }
  ~StandaloneGlobals() {
    if (!Loads()) DestroyGlobalObjects();
  }
  static bool Loads() { return &programLoadsDriver != nullptr && programLoadsDriver; }
};
__attribute__((init_priority(105))) StandaloneGlobals standaloneGlobals;

}  // namespace
