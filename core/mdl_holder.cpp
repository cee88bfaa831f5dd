#include "core/mdl_holder.h"

void MdlHolder::Free() {
  if (mdl != nullptr) {
    if (owned) IoFreeMdl(mdl);
    owned = false;
  }
  mdl = nullptr;
}
