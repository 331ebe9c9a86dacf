#include "peer/PeerOptions.h"

#include <cwchar>

#include "peer/PeerControl.h"

namespace {

std::wstring Variable(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(length < size ? length : 0);
  return value;
}

}  // namespace

TPeerOptions TPeerOptions::FromEnvironment() {
  TPeerOptions options;
  options.MarkerFile = Variable(kPeerMarkerVariable);
  options.StartedEvent = Variable(kPeerStartedEventVariable);
  const std::wstring idle = Variable(kPeerIdleVariable);
  if (!idle.empty()) {
    wchar_t* end = nullptr;
    const unsigned long ms = std::wcstoul(idle.c_str(), &end, 10);
    if (end != idle.c_str() && *end == L'\0' && ms < INFINITE) options.IdleTimeout = static_cast<DWORD>(ms);
  }
  return options;
}
