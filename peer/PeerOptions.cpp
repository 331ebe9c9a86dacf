/*
 * Turns environment variables into the options of one run. FromEnvironment fetches each variable
 * through Variable and hands the behaviour text to Parse, which splits it at semicolons and sets
 * the field each name stands for. No error is reported to the caller: an unset variable reads as
 * empty text, which leaves the defaults in place.
 */
#include "peer/PeerOptions.h"

#include <cwchar>

#include "peer/PeerControl.h"

namespace {

std::wstring Variable(const wchar_t* name) {
  // With no buffer the call returns the size including the terminating null, or 0 for an unset
  // variable.
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
  // On success the length leaves out the null: for "abc" size is 4 and length 3. If the value grew
  // between the two calls, length is not below size and the result is empty.
  value.resize(length < size ? length : 0);
  return value;
}

// A whole decimal number below `limit`.
bool ParseNumber(std::wstring_view text, uint64_t limit, uint64_t& value) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so result cannot wrap.
  if (text.empty() || text.size() > 19) return false;
  uint64_t result = 0;
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    result = result * 10 + static_cast<uint64_t>(c - L'0');
  }
  if (result >= limit) return false;
  value = result;
  return true;
}

// Keeps the field's old value when the text does not parse. The limits passed in this file never
// exceed UINT32_MAX, so the cast loses nothing.
template <class T>
void SetNumber(std::wstring_view text, uint64_t limit, T& field) {
  uint64_t value = 0;
  if (ParseNumber(text, limit, value)) field = static_cast<T>(value);
}

}  // namespace

TPeerBehaviour TPeerBehaviour::Parse(std::wstring_view text) {
  // Enough for any reply a host accepts, and small enough to allocate.
  constexpr uint64_t kLargestPattern = uint64_t{1} << 30;
  TPeerBehaviour behaviour;
  while (!text.empty()) {
    const size_t end = text.find(L';');
    const std::wstring_view option = text.substr(0, end);
    text = end == std::wstring_view::npos ? std::wstring_view{} : text.substr(end + 1);
    const size_t equals = option.find(L'=');
    const std::wstring_view name = option.substr(0, equals);
    // Flags look at the name alone, so "silent=0" switches silence on just as "silent" does.
    const std::wstring_view value = equals == std::wstring_view::npos ? std::wstring_view{} : option.substr(equals + 1);
    if (name == L"delay") {
      SetNumber(value, INFINITE, behaviour.DelayMs);
    } else if (name == L"delay-requests") {
      SetNumber(value, kNoLimit, behaviour.DelayedRequests);
    } else if (name == L"read-late") {
      std::vector<DWORD> times;
      for (std::wstring_view rest = value; !rest.empty();) {
        const size_t comma = rest.find(L',');
        uint64_t ms = 0;
        // One bad entry empties the whole list: "10,,20" fails at its second entry and leaves no
        // pauses.
        if (!ParseNumber(rest.substr(0, comma), INFINITE, ms)) {
          times.clear();
          break;
        }
        times.push_back(static_cast<DWORD>(ms));
        rest = comma == std::wstring_view::npos ? std::wstring_view{} : rest.substr(comma + 1);
      }
      behaviour.ReadLateMs = std::move(times);
    } else if (name == L"silent") {
      behaviour.Silent = true;
    } else if (name == L"reply") {
      uint64_t size = 0;
      // The limit is exclusive; the added 1 lets the largest pattern itself through.
      if (ParseNumber(value, kLargestPattern + 1, size)) {
        behaviour.PatternReply = true;
        behaviour.PatternSize = static_cast<size_t>(size);
      }
    } else if (name == L"packets") {
      behaviour.Packets = true;
    } else if (name == L"garbage") {
      behaviour.Garbage = true;
    } else if (name == L"hello") {
      behaviour.Hello = true;
    } else if (name == L"unsolicited") {
      behaviour.Unsolicited = true;
    } else if (name == L"close-after") {
      SetNumber(value, kNoLimit, behaviour.CloseAfter);
    } else if (name == L"stop-reading") {
      SetNumber(value, kNoLimit, behaviour.StopReading);
    } else if (name == L"stall-reply") {
      SetNumber(value, kNoLimit, behaviour.StallReply);
    } else if (name == L"log") {
      behaviour.LogFile = value;
    } else if (name == L"signal") {
      behaviour.SignalSemaphore = value;
    } else if (name == L"any-client") {
      behaviour.AnyClient = true;
    }
  }
  return behaviour;
}

TPeerOptions TPeerOptions::FromEnvironment() {
  TPeerOptions options;
  options.MarkerFile = Variable(kPeerMarkerVariable);
  options.StartedEvent = Variable(kPeerStartedEventVariable);
  SetNumber(Variable(kPeerIdleVariable), INFINITE, options.IdleTimeout);
  options.Behaviour = TPeerBehaviour::Parse(Variable(kPeerBehaviourVariable));
  return options;
}
