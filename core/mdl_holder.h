// An MDL pointer with a flag that says whether its holder allocated the MDL
// (and so frees it) or only borrows one that belongs to someone else.
#pragma once

#include "platform/io/mdl.h"

struct MdlHolder {
  PMDL mdl = nullptr;
  bool owned = false;

  // Frees an owned MDL (IoFreeMdl), then forgets it; a borrowed one is only
  // forgotten.
  void Free();
};
