#pragma once
// Hidden windows whose messages go straight to a method of an object.
//
// Each such window's window procedure is an object instance: 21 bytes of
// machine code made at run time that call one shared routine with the
// address of the bound method beside them, so a message finds its object
// without any lookup. Instances are carved out of 4096-byte executable
// blocks (193 each) and recycled through a free list; a block is released as
// soon as its last bound instance is. A block is writable only while the
// store changes it, never at rest.
//
// Binding a member function:
//
//   class TClient {
//     void ClientWndProc(TWindowMessage& message);
//     HWND FHwnd = CreateObjWindow(TWindowMethod::Of<&TClient::ClientWndProc>(this));
//   };
//
// A window belongs to the thread that created it: only that thread
// dispatches its messages and may destroy it. Other threads reach it with
// SendMessageW and PostMessageW. The method is a boundary: what it raises is
// kept for its thread and raised again by DrainMessages (see PipesUnit.h);
// the sender then gets 0.

#include <windows.h>

#include <cstdint>

// What a window method receives. Result starts at 0 and goes back to the
// system (and so to the sender of a SendMessageW).
struct TWindowMessage {
  UINT Msg;
  WPARAM WParam;
  LPARAM LParam;
  LRESULT Result;
};

// A method pointer in two words: the code to call and the object to call it
// on. An instance calls Code(Data, message).
struct TWindowMethod {
  using TCode = void (*)(void* self, TWindowMessage& message);

  TCode Code = nullptr;
  void* Data = nullptr;

  // Binds member function Method of object.
  template <auto Method, class T>
  static TWindowMethod Of(T* object) noexcept {
    return {[](void* self, TWindowMessage& message) { (static_cast<T*>(self)->*Method)(message); }, object};
  }
};

// Creates a hidden window whose messages go to method; 0 when no window
// could be made. The messages of the creation itself go to DefWindowProcW.
// A method without code leaves the window with DefWindowProcW.
HWND CreateObjWindow(TWindowMethod method);
// Destroys the window (its method still gets the messages of the
// destruction) and then releases its instance. A window that cannot be
// destroyed (another thread's, or none) keeps its instance.
void DestroyObjWindow(HWND wnd);

// A bound instance, usable as a window procedure; null when no executable
// memory could be had.
void* AllocInstance(TWindowMethod method);
// Returns an instance to the free list; ignores null and anything that is
// not a bound instance of a live block.
void ReleaseInstance(void* instance);
// Releases a block with no bound instance, taking its instances off the free
// list. Returns false for null or a block in use.
bool ReleaseBlockIfUnused(void* block);
// Releases every unused block.
void SweepBlocks();

// The shared target of all instances. It expects the address the instance's
// call pushed in r11, so it is reached only through an instance.
extern "C" void InstanceWndProc();

// For tests and soak runs: the state of the instance store.
int InstanceBlockCount();
int FreeInstanceCount();
const void* FirstInstanceBlock();  // the most recently made block, or null
// Object windows made and not yet destroyed.
long ObjWindowCount() noexcept;
