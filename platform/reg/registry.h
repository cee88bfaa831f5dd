// The configuration registry as drivers see it: keys named by paths under
// \Registry\Machine, opened as kernel handles, holding named values of the
// usual kinds. Names of keys and values are matched without regard to case;
// key and value names keep the case they were created with.
//
// All routines run at PASSIVE_LEVEL; a call at a raised level stops the
// process. Keys are closed with ZwClose (platform/ke/ob.h). The store itself
// is thread-safe; the host loads and saves it through platform/reg/host.h.
#pragma once

#include "platform/ke/ntdef.h"
#include "platform/ke/object_attributes.h"
#include "platform/ke/rtl.h"

// Value kinds.
constexpr ULONG REG_NONE = 0;
constexpr ULONG REG_SZ = 1;
constexpr ULONG REG_EXPAND_SZ = 2;
constexpr ULONG REG_BINARY = 3;
constexpr ULONG REG_DWORD = 4;
constexpr ULONG REG_DWORD_LITTLE_ENDIAN = 4;
constexpr ULONG REG_DWORD_BIG_ENDIAN = 5;
constexpr ULONG REG_LINK = 6;
constexpr ULONG REG_MULTI_SZ = 7;
constexpr ULONG REG_QWORD = 11;

// Key access rights.
constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
constexpr ACCESS_MASK KEY_CREATE_SUB_KEY = 0x0004;
constexpr ACCESS_MASK KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr ACCESS_MASK KEY_NOTIFY = 0x0010;
constexpr ACCESS_MASK KEY_CREATE_LINK = 0x0020;
// The standard and generic rights (DELETE, READ_CONTROL, GENERIC_READ, ...)
// are shared with the I/O manager and named there; the key rights below are
// built from their values.
constexpr ACCESS_MASK KEY_READ = 0x20019;   // READ_CONTROL | query | enumerate | notify
constexpr ACCESS_MASK KEY_WRITE = 0x20006;  // READ_CONTROL | set value | create subkey
constexpr ACCESS_MASK KEY_EXECUTE = KEY_READ;
constexpr ACCESS_MASK KEY_ALL_ACCESS = 0xF003F;  // standard rights | every key right

// Create options and dispositions.
constexpr ULONG REG_OPTION_NON_VOLATILE = 0x0;
constexpr ULONG REG_OPTION_VOLATILE = 0x1;  // the key is not saved with the store
constexpr ULONG REG_CREATED_NEW_KEY = 0x1;
constexpr ULONG REG_OPENED_EXISTING_KEY = 0x2;

// Status codes of the registry that the base set does not name.
constexpr NTSTATUS STATUS_OBJECT_PATH_SYNTAX_BAD = static_cast<NTSTATUS>(0xC000003B);
constexpr NTSTATUS STATUS_CANNOT_DELETE = static_cast<NTSTATUS>(0xC0000121);
constexpr NTSTATUS STATUS_CHILD_MUST_BE_VOLATILE = static_cast<NTSTATUS>(0xC0000181);

// ---- information classes -------------------------------------------------------
enum KEY_VALUE_INFORMATION_CLASS {
  KeyValueBasicInformation = 0,
  KeyValueFullInformation = 1,
  KeyValuePartialInformation = 2,
};

struct KEY_VALUE_BASIC_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG NameLength;  // bytes
  WCHAR Name[1];     // not NUL-terminated
};
using PKEY_VALUE_BASIC_INFORMATION = KEY_VALUE_BASIC_INFORMATION*;

struct KEY_VALUE_FULL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataOffset;  // from the start of the record
  ULONG DataLength;
  ULONG NameLength;  // bytes
  WCHAR Name[1];     // not NUL-terminated; the data follows at DataOffset
};
using PKEY_VALUE_FULL_INFORMATION = KEY_VALUE_FULL_INFORMATION*;

struct KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  UCHAR Data[1];
};
using PKEY_VALUE_PARTIAL_INFORMATION = KEY_VALUE_PARTIAL_INFORMATION*;

enum KEY_INFORMATION_CLASS {
  KeyBasicInformation = 0,
  KeyNodeInformation = 1,
};

struct KEY_BASIC_INFORMATION {
  LARGE_INTEGER LastWriteTime;  // system time
  ULONG TitleIndex;
  ULONG NameLength;  // bytes
  WCHAR Name[1];
};
using PKEY_BASIC_INFORMATION = KEY_BASIC_INFORMATION*;

struct KEY_NODE_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG ClassOffset;  // 0xFFFFFFFF: no class
  ULONG ClassLength;
  ULONG NameLength;  // bytes
  WCHAR Name[1];
};
using PKEY_NODE_INFORMATION = KEY_NODE_INFORMATION*;

// ---- routines -------------------------------------------------------------------
// Buffer rules of the query and enumeration routines: *resultLength always
// receives the size the whole record needs. A buffer smaller than the fixed
// part of the record gives STATUS_BUFFER_TOO_SMALL and nothing written; one
// that holds the fixed part but not the whole record gives
// STATUS_BUFFER_OVERFLOW with the fixed part filled in and as much of the
// name as fits (value data is copied only whole).

// Opens or creates a key; only the last path component is created (a missing
// parent gives STATUS_OBJECT_NAME_NOT_FOUND). The disposition, when asked
// for, is REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
NTSTATUS ZwCreateKey(HANDLE* keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                     ULONG titleIndex, PUNICODE_STRING keyClass, ULONG createOptions, ULONG* disposition);
NTSTATUS ZwOpenKey(HANDLE* keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes);
// Deletes a key that has no subkeys (else STATUS_CANNOT_DELETE); its open
// handles then answer STATUS_KEY_DELETED.
NTSTATUS ZwDeleteKey(HANDLE keyHandle);

// A null or empty value name names the key's default value.
NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS infoClass,
                         PVOID information, ULONG length, ULONG* resultLength);
NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type, PVOID data,
                       ULONG dataSize);
NTSTATUS ZwDeleteValueKey(HANDLE keyHandle, PUNICODE_STRING valueName);

// Subkeys are enumerated in the order of their upper-cased names, values in
// the order they were first set. An index past the end gives
// STATUS_NO_MORE_ENTRIES.
NTSTATUS ZwEnumerateKey(HANDLE keyHandle, ULONG index, KEY_INFORMATION_CLASS infoClass, PVOID information,
                        ULONG length, ULONG* resultLength);
NTSTATUS ZwEnumerateValueKey(HANDLE keyHandle, ULONG index, KEY_VALUE_INFORMATION_CLASS infoClass,
                             PVOID information, ULONG length, ULONG* resultLength);
