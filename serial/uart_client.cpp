#include "serial/uart_client.h"

// The defaults of an end that does not care about an operation.

LONG UARTClient::ReceiveData(const UCHAR*, LONG) { return 0; }
LONG UARTClient::TransmitReady(ULONG) { return 0; }
void UARTClient::SetBaudRate(ULONG) {}
void UARTClient::SetLineControl(ULONG, ULONG, ULONG) {}
void UARTClient::FlushRX() {}
void UARTClient::FlushTX() {}
void UARTClient::SetModemLines(ULONG, ULONG) {}
void UARTClient::ReportCommErrors(ULONG) {}
void UARTClient::SetFlowControl(ULONG) {}
bool UARTClient::PortOpen(VirtualUART*) { return false; }
bool UARTClient::PortClose(VirtualUART*) { return false; }
void UARTClient::DetachUART() {}
void UARTClient::Lock() {}
void UARTClient::Unlock() {}
bool UARTClient::PortReopen(VirtualUART*) { return true; }
void UARTClient::CompleteOpen(ULONG) {}
bool UARTClient::SupportsDeferredOpen() { return false; }
bool UARTClient::SupportsCredentialPrompt() { return false; }
bool UARTClient::GetCredentials(char*, LONG, char*, LONG) { return false; }
void UARTClient::SetXonXoff(ULONG) {}
