#include "net/address_set.h"

#include <cstring>

#include "core/tick.h"

namespace {
// A pseudo-random value from the millisecond clock mixed with a seed.
ULONG Mix(ULONG seed) {
  ULONG x = GetTickMs() ^ seed ^ 0x9E3779B9u;
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}
ULONG ValueOf(const char* bytes) {
  const UCHAR* b = reinterpret_cast<const UCHAR*>(bytes);
  return ULONG{b[0]} | (ULONG{b[1]} << 8) | (ULONG{b[2]} << 16) | (ULONG{b[3]} << 24);
}
}  // namespace

bool AddressList::Contains(ULONG v) const {
  for (ULONG i = 0; i < count; ++i)
    if (values[i] == v) return true;
  return false;
}

void AddressList::Add(ULONG v) {
  if (count < kMax) values[count++] = v;
}

void AddressList::RemoveAt(ULONG i) {
  if (i >= count) return;
  std::memmove(values + i, values + i + 1, sizeof(ULONG) * (count - i - 1));
  --count;
}

void AddressList::CopyFrom(const HostRecord& record) {
  ULONG total = record.AddressCount();
  count = 0;
  if (total <= kMax) {
    for (ULONG i = 0; i < total; ++i) values[count++] = ValueOf(record.h_addr_list[i]);
    return;
  }
  // Start from the first 64 and let each later address take the place of
  // one of them with probability 1/(total - 64).
  for (ULONG i = 0; i < kMax; ++i) values[i] = ValueOf(record.h_addr_list[i]);
  count = kMax;
  ULONG extra = total - kMax;
  for (ULONG i = total - 1; i >= kMax; --i) {
    if (Mix(i * 2654435761u) % extra == 0) values[(total - i) % kMax] = ValueOf(record.h_addr_list[i]);
  }
}

void AddressList::Remove(ULONG v) {
  ULONG group = AddressSet::GroupOf(v);
  ULONG kept[kMax];
  ULONG moved[kMax];
  ULONG nk = 0, nm = 0;
  bool removed = false;
  for (ULONG i = 0; i < count; ++i) {
    if (!removed && values[i] == v) {
      removed = true;
      continue;
    }
    if (AddressSet::GroupOf(values[i]) == group) {
      moved[nm++] = values[i];
    } else {
      kept[nk++] = values[i];
    }
  }
  std::memcpy(values, kept, sizeof(ULONG) * nk);
  std::memcpy(values + nk, moved, sizeof(ULONG) * nm);
  count = nk + nm;
}

void AddressList::RemoveGroup(ULONG v) {
  ULONG group = AddressSet::GroupOf(v);
  ULONG n = 0;
  for (ULONG i = 0; i < count; ++i)
    if (AddressSet::GroupOf(values[i]) != group) values[n++] = values[i];
  count = n;
}

ULONG AddressSet::FromHostOrder(ULONG a) {
  return ((a >> 24) & 0xFF) | (((a >> 16) & 0xFF) << 8) | (((a >> 8) & 0xFF) << 16) | ((a & 0xFF) << 24);
}

ULONG AddressSet::ToHostOrder(ULONG v) { return FromHostOrder(v); }  // the same byte swap

ULONG AddressSet::Fill(const HostRecord& record) {
  candidates.CopyFrom(record);
  if (candidates.count == 0) return 0;
  ULONG n = 0;
  for (ULONG i = 0; i < candidates.count; ++i) {
    ULONG v = candidates.values[i];
    if (groupsExcluded.Contains(GroupOf(v)) || tried.Contains(v)) continue;
    candidates.values[n++] = v;
  }
  candidates.count = n;
  if (n == 0) return 0;
  ULONG pick = Mix(ULONG(reinterpret_cast<ULONG_PTR>(this)) ^ ULONG(reinterpret_cast<ULONG_PTR>(&record))) % n;
  ULONG first = candidates.values[0];
  candidates.values[0] = candidates.values[pick];
  candidates.values[pick] = first;
  return TakeNext();
}

ULONG AddressSet::TakeNext() {
  if (candidates.count == 0) return 0;
  ULONG v = candidates.values[0];
  ULONG g = GroupOf(v);
  if (!groupsSeen.Contains(g)) {
    groupsSeen.Add(g);
    candidates.Remove(v);
  } else {
    for (ULONG i = 0; i < groupsSeen.count; ++i) {
      if (groupsSeen.values[i] == g) {
        groupsSeen.RemoveAt(i);
        break;
      }
    }
    groupsExcluded.Add(g);
    candidates.RemoveGroup(v);
  }
  tried.Add(v);
  return v;
}
