// The descriptor tables of the settings: the name and kind of every value of
// the port keys and of the global key. Readers name their values directly;
// the tables list them (for tools and checks), nothing looks values up here.
#pragma once

#include "platform/ke/ntdef.h"

enum RegistryValueKind : ULONG {
  RegistryValueText = 1,
  RegistryValueNumber = 2,
  RegistryValueFileSpec = 3,
};

struct RegistryValueDescriptor {
  const char* name;  // null in the row that ends a table
  ULONG kind;        // RegistryValueKind; 0 in the last row
};

extern const RegistryValueDescriptor portValueTable[];
extern const RegistryValueDescriptor globalValueTable[];
