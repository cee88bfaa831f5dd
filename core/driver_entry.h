// The driver's load and unload: the global objects, DriverEntry with its
// unit enumeration and failure records, and the unload routine. The host
// calls DriverLoad as the kit's entry point.
#pragma once

#include "platform/io/io.h"

// The kit's entry point: builds the global objects, routes the requests of
// every device to its object, sets the unload routine and calls
// DriverEntry; on failure the global objects are destroyed again.
NTSTATUS DriverLoad(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

// The event-log entry of a port unit that could not be made: error
// 0xC0070001, unique value 1, final status STATUS_REQUEST_ABORTED and the
// insertion string "CSSerial<unit>".
void WriteUnitEventLog(PDRIVER_OBJECT driver, LONG unit);

// Calls callback(unit, context) for every decimal subkey of
// <service key>\Devices\<baseName> (every unit when filter is -1, else the
// one unit); status gets the last callback result, or
// STATUS_OBJECT_NAME_NOT_FOUND when the key cannot be opened.
void EnumerateUnits(PUNICODE_STRING serviceKey, NTSTATUS* status, NTSTATUS (*callback)(LONG unit, PVOID context),
                    PVOID context, PCWSTR baseName, LONG filter);
