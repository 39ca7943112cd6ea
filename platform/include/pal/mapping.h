// File mappings: named shared memory sections backed by memory (never by a user's file).
// The object's bytes are the section itself from offset 0, so another program can map it.
#pragma once

#include "pal/handle.h"

namespace pal {

inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;

inline constexpr DWORD FILE_MAP_WRITE = 0x0002;
inline constexpr DWORD FILE_MAP_READ = 0x0004;
inline constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

// Creates a section of the given size (high and low words), zero-filled, or opens the named one
// that exists (GetLastError() then says ERROR_ALREADY_EXISTS). file must be
// INVALID_HANDLE_VALUE: sections backed by a file are not supported. An unnamed section is
// private to the process. NULL on failure.
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                          DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCSTR name);

// Opens a named section that exists; NULL (ERROR_FILE_NOT_FOUND) when it does not.
HANDLE OpenFileMappingA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);

// Maps bytes of the section from the given offset (a multiple of the page size); 0 bytes maps
// to the end of the section. nullptr on failure: a view past the end, or a write view through a
// handle without write access (ERROR_ACCESS_DENIED); an offset off the page size or no access
// asked (ERROR_INVALID_PARAMETER). The view stays valid after the section's handle is closed,
// until UnmapViewOfFile, and keeps a named section (and its name) alive until then.
LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                     SIZE_T bytes);

// Unmaps a view returned by MapViewOfFile; FALSE (ERROR_INVALID_ADDRESS) for nullptr or an
// address that is not the base of a live view.
BOOL UnmapViewOfFile(LPCVOID base);

}  // namespace pal
