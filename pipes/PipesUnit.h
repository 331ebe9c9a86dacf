#pragma once
// Shared state of the pipe unit: the unit lock, draining a thread's message
// queue, and the unit's start-up and shut-down (a static object in
// PipesUnit.cpp: start-up gives the main thread of a console program its
// message queue before main runs; shut-down destroys the synchronisation
// windows that are left).

#include <windows.h>

#include <atomic>
#include <exception>
#include <utility>

#include "rtl/CriticalSection.h"

// The unit lock: guards the synchronisation manager's creation, the object
// window class, and the object instances. Re-entrant for its holder.
TCriticalSection& UnitLock() noexcept;

// Removes and dispatches every message waiting in the calling thread's queue
// (any window, any message, WM_QUIT included), yielding after each one.
// Messages other threads send are delivered while it looks. Returns at once
// on an empty queue.
//
// Window methods are a boundary: an exception they raise is kept for their
// thread (see below) instead of unwinding through the system. DrainMessages
// raises such an exception right after the dispatch that produced it, so it
// leaves the draining call as it would have left the dispatch; the messages
// still queued stay queued.
void DrainMessages();

// Makes sure the calling thread has a message queue.
void EnsureMessageQueue() noexcept;

// The exception a window method of this thread raised and nobody has raised
// again yet, taken out of its slot; null when there is none. For message
// pumps other than DrainMessages. Only the first one is kept until taken.
std::exception_ptr TakePendingWindowException() noexcept;
// Raises the exception TakePendingWindowException would give, if any.
void RaisePendingWindowException();
// Keeps an exception for the calling thread unless one is kept already.
void KeepPendingWindowException(std::exception_ptr error) noexcept;

// The module that owns the unit's window classes.
HINSTANCE UnitModuleInstance() noexcept;
// Makes sure the unit's module has window class name registered with
// procedure (a class of that name with another procedure is replaced, which
// fails while windows of it exist) and returns the module. Failures are not
// reported: the window creation that follows then fails or uses the class
// that is there.
HINSTANCE EnsureWindowClass(const wchar_t* name, WNDPROC procedure) noexcept;
// Makes a hidden top-level window of class name, registered with procedure
// as EnsureWindowClass does; null when none could be made, with the reason
// left for GetLastError on the caller's next line.
HWND CreateUnitWindow(const wchar_t* className, WNDPROC procedure, DWORD style) noexcept;

// Test seams are counts of attempts that are to fail as the system fails
// them when it runs short: while a count is above 0, the next attempt it
// stands for fails and counts it down. They are 0 in the program.
//
// The windows the unit makes (ERROR_NOT_ENOUGH_MEMORY, as when the desktop
// heap is exhausted).
inline std::atomic<long> gFailUnitWindows{0};
// Takes one failure from a seam's count: true while it was above 0.
bool TakeInjectedFailure(std::atomic<long>& remaining) noexcept;
