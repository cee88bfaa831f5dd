// NEW-ENVIRON: registration lists, negotiation and the variable exchange.
#include "redirector/new_environ_option.h"

#include <cstring>

#include "core/global_heaps.h"

using namespace telnet;

namespace {
constexpr UCHAR SUB_IS = 0;
constexpr UCHAR SUB_SEND = 1;
constexpr UCHAR SUB_INFO = 2;

bool IsVarByte(UCHAR b) { return b == ENV_VAR || b == ENV_USERVAR; }

bool SameName(const char* a, const char* b) {
  for (;; ++a, ++b) {
    UCHAR x = static_cast<UCHAR>(*a), y = static_cast<UCHAR>(*b);
    if (x >= 'a' && x <= 'z') x = static_cast<UCHAR>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<UCHAR>(y - 32);
    if (x != y) return false;
    if (x == 0) return true;
  }
}

void CopyText(char* to, const UCHAR* from, ULONG n) {
  std::memcpy(to, from, n);
  to[n] = 0;
}
}  // namespace

struct NewEnvironOption::ClientNode : ListNode {
  explicit ClientNode(NewEnvironClient* c) : client(c) {}
  static void* operator new(SIZE_T bytes) noexcept { return HeapAllocate(telnetHeap, bytes); }
  static void operator delete(void* p) noexcept { HeapFree(telnetHeap, p); }
  NewEnvironClient* client;
};

struct NewEnvironOption::ListenerNode : ListNode {
  ListenerNode(NewEnvironListener* l, const char* n) : listener(l) {
    std::memset(name, 0, sizeof(name));
    if (n) std::strncpy(name, n, kMaxListenName);
  }
  static void* operator new(SIZE_T bytes) noexcept { return HeapAllocate(telnetHeap, bytes); }
  static void operator delete(void* p) noexcept { HeapFree(telnetHeap, p); }
  NewEnvironListener* listener;
  char name[kMaxListenName + 1];
};

struct NewEnvironOption::ProviderNode : ListNode {
  explicit ProviderNode(NewEnvironProvider* p) : provider(p) {}
  static void* operator new(SIZE_T bytes) noexcept { return HeapAllocate(telnetHeap, bytes); }
  static void operator delete(void* p) noexcept { HeapFree(telnetHeap, p); }
  NewEnvironProvider* provider;
};

NewEnvironOption::NewEnvironOption(TelnetPipe* pipe) : pipe_(pipe) {
  record_ = pipe_->RegisterOption(this, OPT_NEW_ENVIRON);
}

NewEnvironOption::~NewEnvironOption() {
  while (!clients_.IsAlone()) delete static_cast<ClientNode*>(clients_.Next());
  while (!listeners_.IsAlone()) delete static_cast<ListenerNode*>(listeners_.Next());
  while (!providers_.IsAlone()) delete static_cast<ProviderNode*>(providers_.Next());
  pipe_->UnregisterOption(this, OPT_NEW_ENVIRON);
}

bool NewEnvironOption::IsEnabled() const {
  return record_ != nullptr && (record_->him.state == 1 || record_->us.state == 1);
}

// ---- registration ----------------------------------------------------------------

void NewEnvironOption::AddClient(NewEnvironClient* client) {
  for (ListNode* n = clients_.Next(); n != &clients_; n = n->Next()) {
    if (static_cast<ClientNode*>(n)->client == client) return;
  }
  if (ClientNode* node = new ClientNode(client)) node->InsertBefore(&clients_);
}

void NewEnvironOption::RemoveClient(NewEnvironClient* client) {
  for (ListNode* n = clients_.Next(); n != &clients_; n = n->Next()) {
    if (static_cast<ClientNode*>(n)->client == client) {
      delete static_cast<ClientNode*>(n);
      return;
    }
  }
}

void NewEnvironOption::AddListener(NewEnvironListener* listener, const char* name) {
  if (ListenerNode* node = new ListenerNode(listener, name)) node->InsertBefore(&listeners_);
}

void NewEnvironOption::AddProvider(NewEnvironProvider* provider) {
  for (ListNode* n = providers_.Next(); n != &providers_; n = n->Next()) {
    if (static_cast<ProviderNode*>(n)->provider == provider) return;
  }
  if (ProviderNode* node = new ProviderNode(provider)) node->InsertBefore(&providers_);
}

void NewEnvironOption::RemoveProvider(NewEnvironProvider* provider) {
  for (ListNode* n = providers_.Next(); n != &providers_; n = n->Next()) {
    if (static_cast<ProviderNode*>(n)->provider == provider) {
      delete static_cast<ProviderNode*>(n);
      return;
    }
  }
}

// ---- negotiation ---------------------------------------------------------------------

void NewEnvironOption::Start() {
  for (ListNode* n = clients_.Next(); n != &clients_; n = n->Next()) static_cast<ClientNode*>(n)->client->Started();
  if (!providers_.IsAlone()) pipe_->RequestDo(OPT_NEW_ENVIRON);
  if (!clients_.IsAlone()) pipe_->RequestWill(OPT_NEW_ENVIRON);
}

void NewEnvironOption::OptionChanged(TelnetOptionHalf* half, ULONG command) {
  const bool before = IsEnabled();
  pipe_->OptionChanged(half, command);
  const bool now = IsEnabled();
  for (ListNode* n = clients_.Next(); n != &clients_; n = n->Next()) {
    static_cast<ClientNode*>(n)->client->OptionChanged(before != now, now, command);
  }
}

// ---- variables -----------------------------------------------------------------------------

void NewEnvironOption::Subnegotiation(ULONG option, UCHAR* data, ULONG length) {
  if (!IsEnabled() || data == nullptr || length == 0) return;
  const UCHAR code = data[0];
  if (code == SUB_IS || code == SUB_INFO) {
    HandleVariables(code, data + 1, length - 1);
  } else if (code == SUB_SEND) {
    AnswerSend(data + 1, length - 1);
  }
}

void NewEnvironOption::HandleVariables(UCHAR code, const UCHAR* p, ULONG n) {
  ULONG i = 0;
  while (i < n && !IsVarByte(p[i])) ++i;
  while (i < n) {
    const ULONG nameStart = ++i;  // after the VAR or USERVAR byte
    while (i < n && p[i] != ENV_VALUE && !IsVarByte(p[i])) ++i;
    if (i >= n || p[i] != ENV_VALUE) continue;  // a name without a value
    const ULONG nameEnd = i;
    const ULONG valueStart = ++i;
    while (i < n && !IsVarByte(p[i])) ++i;
    CopyText(name_, p + nameStart, nameEnd - nameStart);
    CopyText(value_, p + valueStart, i - valueStart);
    for (ListNode* node = listeners_.Next(); node != &listeners_; node = node->Next()) {
      ListenerNode* l = static_cast<ListenerNode*>(node);
      if (SameName(l->name, name_)) l->listener->VariableReceived(code, name_, value_);
    }
  }
}

void NewEnvironOption::SendFrame(ULONG length) {
  pipe_->SendSubnegotiation(OPT_NEW_ENVIRON, frame_ + 3, length);
}

void NewEnvironOption::AnswerSend(const UCHAR* p, ULONG n) {
  UCHAR* out = frame_ + 3;
  if (n == 0) {
    out[0] = SUB_IS;
    out[1] = ENV_VAR;
    out[2] = ENV_USERVAR;
    SendFrame(3);
    return;
  }
  ULONG i = 0;
  while (i < n && !IsVarByte(p[i])) ++i;
  while (i < n) {
    const UCHAR type = p[i];
    const ULONG nameStart = ++i;
    while (i < n && !IsVarByte(p[i])) ++i;
    if (i == nameStart) {
      out[0] = SUB_IS;
      out[1] = type;
      SendFrame(2);
      continue;
    }
    CopyText(name_, p + nameStart, i - nameStart);
    const char* value = nullptr;
    for (ListNode* node = providers_.Next(); node != &providers_ && value == nullptr; node = node->Next()) {
      value = static_cast<ProviderNode*>(node)->provider->ValueFor(type, name_);
    }
    if (value == nullptr) value = "";
    // IS, type, name, VALUE, value; cut to the frame buffer.
    const ULONG room = kFrameSize - 3 - 2;
    ULONG len = 0;
    out[len++] = SUB_IS;
    out[len++] = type;
    for (const char* s = name_; *s && len < room; ++s) out[len++] = static_cast<UCHAR>(*s);
    if (len < room) out[len++] = ENV_VALUE;
    for (const char* s = value; *s && len < room; ++s) out[len++] = static_cast<UCHAR>(*s);
    SendFrame(len);
  }
}
