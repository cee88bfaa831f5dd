// Negotiation state of one Telnet option.
#include "redirector/telnet_option.h"

#include "core/global_heaps.h"

TelnetOption::TelnetOption(TelnetOptionHandler* h, ULONG option) : handler(h) {
  him.option = option;
  us.option = option;
}

void* TelnetOption::operator new(SIZE_T bytes) noexcept { return HeapAllocate(telnetHeap, bytes); }

void TelnetOption::operator delete(void* p) noexcept { HeapFree(telnetHeap, p); }

bool TelnetOption::RequestChange(ULONG command) {
  TelnetOptionHalf& half = (command == telnet::WILL || command == telnet::WONT) ? us : him;
  if (half.pending) return false;
  half.desired = (command == telnet::WILL || command == telnet::DO) ? 1 : 0;
  if (half.desired == half.state) return false;
  half.count = 0;
  half.pending = 1;
  return true;
}

void TelnetOption::CommandReceived(ULONG command) {
  if (handler == nullptr) return;
  if (command == telnet::WILL || command == telnet::WONT) {
    handler->OptionChanged(&him, command);
  } else {
    handler->OptionChanged(&us, command);
  }
}

void TelnetOption::ResetState() {
  for (TelnetOptionHalf* h : {&him, &us}) {
    h->state = 0;
    h->pending = 0;
    h->count = 0;
  }
}
