/*
 * Decides whether a browser would start the host from a given native messaging manifest, by going
 * through that browser family's checks in order and stopping at the first fault. JudgeManifest
 * picks the family; the judge for it parses the bytes, checks the fields, looks for the extension
 * among the allowed callers and last resolves "path" to a program on disk. All of this fills one
 * verdict, whose Accepted turns true only after the final check. The order of the checks decides
 * which fault is reported, so moving one can change the Reason even where the answer stays a
 * refusal. Apart from two constant regular expressions, no state outlives a call.
 */
#include "tools/ManifestRules.h"

#include <windows.h>

#include <cwchar>
#include <iterator>
#include <regex>

#include "host/Extensions.h"
#include "rtl/Encoding.h"
#include "tools/BrowserJson.h"

std::wstring Quoted(std::wstring_view text) {
  std::wstring quoted = L"\"";
  for (const wchar_t c : text) {
    // Only characters below 0x20 and 0x7F are rewritten. Quotes and backslashes pass as they are,
    // so the result is for reading, not for parsing back.
    if (c >= 0x20 && c != 0x7F) {
      quoted += c;
    } else {
      wchar_t escaped[8];
      swprintf(escaped, std::size(escaped), L"\\u%04X", static_cast<unsigned>(c));
      quoted += escaped;
    }
  }
  return quoted + L"\"";
}

namespace {

// Keeps the trailing separator, so that ResolveHost can append a relative path directly:
// C:\nm\host.json gives C:\nm\. A path without any separator gives an empty string.
std::wstring DirectoryOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// Changes A to Z only, whatever the locale; other letters stay as they are.
std::wstring LowerAscii(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

// True for a folder as well as a file, and false whenever the attributes cannot be read, whatever
// the cause.
bool PathExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::wstring Wide(const std::u16string& text) { return ToWide(text); }

std::wstring JsonRefusal(const std::wstring& manifestPath, const TJsonResult& parsed) {
  return L"the manifest " + manifestPath + L" is not JSON this browser reads: " + parsed.Error;
}

// NativeMessagingHostManifest::IsValidName: lower-case letters, digits,
// "_" and ".", no empty part between dots.
bool IsValidChromiumName(std::wstring_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const wchar_t c = name[i];
    if (!((c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'.' || c == L'_')) return false;
    // A dot may be neither first nor last nor follow another dot: "a..b" fails at its second dot,
    // "a.b" passes. The test for i == 0 must stay ahead of name[i - 1].
    if (c == L'.' && (i == 0 || name[i - 1] == L'.' || i == name.size() - 1)) return false;
  }
  return true;
}

// One "allowed_origins" entry as URLPattern(SCHEME_EXTENSION).Parse reads
// it; the manifest loader refuses the whole manifest on an entry that does
// not parse, and on <all_urls> and wildcard hosts.
struct TOriginPattern {
  std::wstring Fault;        // why the entry cannot stand; empty when it can
  bool MatchesNone = false;  // a "*" scheme stands for web schemes only
  std::wstring Host;         // lower case
};

TOriginPattern ParseOriginPattern(std::wstring_view entry) {
  TOriginPattern pattern;
  // Returns a copy of the pattern with the fault filled in, so each check below can refuse in one
  // statement. Callers must look at Fault before they use Host, which is still empty then.
  const auto fault = [&pattern](std::wstring text) {
    pattern.Fault = std::move(text);
    return pattern;
  };
  if (entry == L"<all_urls>") return fault(L"matches every address, which \"allowed_origins\" does not allow");
  const size_t separator = entry.find(L"://");
  if (separator == std::wstring_view::npos)
    return fault(entry.find(L':') == std::wstring_view::npos ? L"is not a pattern (no scheme)"
                                                             : L"is not a pattern (wrong scheme separator)");
  const std::wstring_view scheme = entry.substr(0, separator);
  // A "*" scheme does not end the parse: the host and path are still checked, because a fault
  // there refuses the whole manifest. A well-formed "*://abc/" gives no fault but lets nobody in.
  if (scheme == L"*") {
    pattern.MatchesNone = true;
  } else if (scheme != L"chrome-extension") {
    return fault(L"is not a pattern (a scheme other than chrome-extension)");
  }
  const size_t hostStart = separator + 3;
  const size_t hostEnd = entry.find(L'/', hostStart);
  if (hostEnd == hostStart) return fault(L"is not a pattern (empty host)");
  if (hostEnd == std::wstring_view::npos) return fault(L"is not a pattern (empty path)");
  std::wstring host(entry.substr(hostStart, hostEnd - hostStart));
  const bool anySubdomain = host == L"*" || host.starts_with(L"*.");
  // Takes off the leading wildcard, so that the search for "*" further down finds only one
  // elsewhere in the host. The flag keeps the fact for the refusal at the end: "*.abc" passes the
  // port and inner wildcard checks as "abc" and is then refused as a wildcard host.
  if (anySubdomain) host.erase(0, host == L"*" ? 1 : 2);
  const size_t colon = host.find(L':');
  if (colon != std::wstring::npos) {
    // The extension scheme has no ports: only the port wildcard parses.
    if (host.substr(colon + 1) != L"*") return fault(L"is not a pattern (invalid port)");
    // "abc:*" goes on as "abc", so the port's own "*" is not taken for a wildcard inside the host.
    host.erase(colon);
  }
  if (host.find(L'*') != std::wstring::npos) return fault(L"is not a pattern (a wildcard inside the host)");
  if (anySubdomain) return fault(L"is not allowed (a wildcard host)");
  pattern.Host = LowerAscii(std::move(host));
  return pattern;
}

// Firefox's manifest.ExtensionID: a GUID in braces or a name with an "@",
// letter case aside.
bool IsAddonId(std::wstring_view text) {
  // Built once, on the first call, and then reused. The whole text must match; the part before "@"
  // may be empty, the part after it may not.
  static const std::wregex kAddonId(
      L"\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}|[a-z0-9\\-._]*@[a-z0-9\\-._]+",
      std::regex::icase);
  return std::regex_match(text.begin(), text.end(), kAddonId);
}

// The schema's name pattern ^\w+(\.\w+)*$, \w being ASCII word characters.
bool IsValidFirefoxName(std::wstring_view name) {
  static const std::wregex kName(L"[A-Za-z0-9_]+(\\.[A-Za-z0-9_]+)*");
  return std::regex_match(name.begin(), name.end(), kName);
}

// Gives null both for a missing member and for one of another type, so the callers report the two
// cases alike.
const TJsonValue* StringMember(const TJsonValue& manifest, std::u16string_view name) {
  const TJsonValue* value = manifest.Member(name);
  return value != nullptr && value->Type == TJsonType::String ? value : nullptr;
}

// A relative "path" is taken from the manifest's folder on Windows, by
// appending it to that folder as it is (".." and all).
std::wstring ResolveHost(const std::wstring& manifestPath, std::wstring path) {
  // Slashes are turned before the absolute path test, and in the folder too, so the result has one
  // kind of separator. With the manifest C:/nm/host.json, "bin/app.exe" becomes C:\nm\bin\app.exe.
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  if (IsAbsoluteWindowsPath(path)) return path;
  std::wstring folder = DirectoryOf(manifestPath);
  for (wchar_t& c : folder) {
    if (c == L'/') c = L'\\';
  }
  return folder + path;
}

TManifestVerdict JudgeChromium(const TBrowserModel& browser, const std::wstring& manifestPath, std::string_view bytes) {
  TManifestVerdict verdict;
  // Hands back a copy of the verdict as filled so far, with Accepted still false. A refusal after
  // the path was resolved therefore carries Host as well.
  const auto refuse = [&verdict](std::wstring reason) {
    verdict.Reason = std::move(reason);
    return verdict;
  };
  // JSONFileValueDeserializer with Chromium's extensions to JSON.
  const TJsonResult parsed = ParseJson(bytes, ChromiumManifestJson());
  if (!parsed.Value) return refuse(JsonRefusal(manifestPath, parsed));
  const TJsonValue& manifest = *parsed.Value;
  if (manifest.Type != TJsonType::Object) return refuse(L"the manifest " + manifestPath + L" is not a JSON object");

  // NativeMessagingHostManifest::Parse, field by field in its order.
  const TJsonValue* name = StringMember(manifest, u"name");
  if (name == nullptr) return refuse(L"the manifest has no \"name\"");
  if (!IsValidChromiumName(Wide(name->String)))
    return refuse(L"the manifest's \"name\" " + Quoted(Wide(name->String)) + L" is not a valid host name");
  const TJsonValue* description = StringMember(manifest, u"description");
  // Chromium wants a description that is not empty (Firefox takes "").
  if (description == nullptr || description->String.empty()) return refuse(L"the manifest has no \"description\"");
  const TJsonValue* type = StringMember(manifest, u"type");
  if (type == nullptr) return refuse(L"the manifest has no \"type\"");
  if (type->String != u"stdio")
    return refuse(L"the manifest's \"type\" is " + Quoted(Wide(type->String)) + L", not \"stdio\"");
  const TJsonValue* path = StringMember(manifest, u"path");
  if (path == nullptr || path->String.empty()) return refuse(L"the manifest has no \"path\"");
  const TJsonValue* origins = manifest.Member(u"allowed_origins");
  if (origins == nullptr || origins->Type != TJsonType::Array)
    return refuse(L"the manifest has no \"allowed_origins\" list");
  const std::wstring refused = L", so the browser refuses the whole manifest";
  bool allows = false;
  // The loop does not stop at a match: a faulty entry after the right one still refuses the
  // manifest. An empty list passes through here and is refused later for lacking the origin.
  for (const auto& item : origins->Items) {
    if (item->Type != TJsonType::String)
      return refuse(L"the manifest's \"allowed_origins\" holds an entry that is not a string" + refused);
    const std::wstring entry = Wide(item->String);
    const TOriginPattern pattern = ParseOriginPattern(entry);
    if (!pattern.Fault.empty())
      return refuse(L"the manifest's \"allowed_origins\" entry " + Quoted(entry) + L" " + pattern.Fault + refused);
    // URLPattern::MatchesSecurityOrigin compares scheme and host only: a
    // path in the pattern does not matter.
    allows = allows || (!pattern.MatchesNone && pattern.Host == browser.ExtensionId);
  }

  // The launcher's own checks, after the manifest loaded.
  if (Wide(name->String) != kNativeHostName)
    return refuse(L"the manifest's \"name\" is " + Quoted(Wide(name->String)) + L", not " + Quoted(kNativeHostName));
  // The final slash belongs to the origin handed to the host. The match above does not use this
  // string; it compares the bare host with ExtensionId.
  const std::wstring caller = L"chrome-extension://" + std::wstring(browser.ExtensionId) + L"/";
  if (!allows) return refuse(L"the manifest's \"allowed_origins\" lacks the Zerbaloc extension's origin " + caller);
  verdict.Host = ResolveHost(manifestPath, Wide(path->String));
  // The launcher reports "not found" when nothing is at that path.
  if (!PathExists(verdict.Host))
    return refuse(L"the manifest's \"path\" " + Quoted(Wide(path->String)) + L" resolves to " + verdict.Host +
                  L", which does not exist");
  verdict.Caller = caller;
  verdict.Accepted = true;
  return verdict;
}

TManifestVerdict JudgeFirefox(const TBrowserModel& browser, const std::wstring& manifestPath, std::string_view bytes) {
  TManifestVerdict verdict;
  const auto refuse = [&verdict](std::wstring reason) {
    verdict.Reason = std::move(reason);
    return verdict;
  };
  // IOUtils.readJSON: the file as UTF-8, then JSON.parse.
  const TJsonResult parsed = ParseJson(bytes, FirefoxManifestJson());
  if (!parsed.Value) return refuse(JsonRefusal(manifestPath, parsed));
  const TJsonValue& manifest = *parsed.Value;
  if (manifest.Type != TJsonType::Object) return refuse(L"the manifest " + manifestPath + L" is not a JSON object");

  // Schemas.normalize against manifest.NativeManifest: every property is
  // required, each of its type, and nothing else may be there.
  for (const auto& [member, value] : manifest.Members) {
    // One unknown property is enough for refusal, so a manifest that also holds Chromium's
    // "allowed_origins" fails here. Names are compared exactly, letter case included.
    if (member != u"name" && member != u"description" && member != u"path" && member != u"type" &&
        member != u"allowed_extensions")
      return refuse(L"the manifest has the property " + Quoted(Wide(member)) +
                    L", which Firefox's manifest schema does not allow");
  }
  // After this loop the four members are known to exist as strings, which is why the code below
  // reads Member(...)->String without a null test. Empty strings pass here; an empty name or path
  // is caught later.
  for (const std::u16string_view field : {u"name", u"description", u"path", u"type"}) {
    if (StringMember(manifest, field) == nullptr)
      return refuse(L"the manifest has no \"" + Wide(std::u16string(field)) + L"\" string");
  }
  const std::wstring name = Wide(manifest.Member(u"name")->String);
  if (!IsValidFirefoxName(name)) return refuse(L"the manifest's \"name\" " + Quoted(name) + L" is not a valid name");
  const std::wstring type = Wide(manifest.Member(u"type")->String);
  // "pkcs11" is valid for the schema and is refused only after the list has been checked, so a
  // manifest with that type and a bad list is reported for the list.
  if (type != L"stdio" && type != L"pkcs11")
    return refuse(L"the manifest's \"type\" is " + Quoted(type) + L", not \"stdio\"");
  const TJsonValue* extensions = manifest.Member(u"allowed_extensions");
  if (extensions == nullptr || extensions->Type != TJsonType::Array || extensions->Items.empty())
    return refuse(L"the manifest has no \"allowed_extensions\" list");
  const std::wstring refused = L", so the browser refuses the whole manifest";
  for (const auto& item : extensions->Items) {
    if (item->Type != TJsonType::String)
      return refuse(L"the manifest's \"allowed_extensions\" holds an entry that is not a string" + refused);
    if (!IsAddonId(Wide(item->String)))
      return refuse(L"the manifest's \"allowed_extensions\" entry " + Quoted(Wide(item->String)) +
                    L" is not an add-on ID" + refused);
  }

  // NativeManifests.parseManifest.
  if (type != L"stdio") return refuse(L"the manifest's \"type\" is " + Quoted(type) + L", not \"stdio\"");
  if (name != kNativeHostName) return refuse(L"the manifest's \"name\" is " + Quoted(name) + L", not " + Quoted(kNativeHostName));
  // allowed_extensions.includes(id): exact, letter case included.
  const std::wstring caller = L"{" + std::wstring(browser.ExtensionId) + L"}";
  // An entry can satisfy IsAddonId, which ignores letter case, and still not count here: the same
  // GUID in other letter case is valid but allows nothing.
  bool allows = false;
  for (const auto& item : extensions->Items) allows = allows || Wide(item->String) == caller;
  if (!allows) return refuse(L"the manifest's \"allowed_extensions\" lacks the Zerbaloc add-on ID " + caller);

  // NativeMessaging starts "path" (from the manifest's folder when relative)
  // and fails when nothing is there.
  const std::wstring path = Wide(manifest.Member(u"path")->String);
  verdict.Host = ResolveHost(manifestPath, path);
  // An empty path would resolve to the manifest's own folder, so it is tested first. Unlike the
  // Chromium check, this one also turns down a folder.
  if (path.empty() || GetFileAttributesW(verdict.Host.c_str()) == INVALID_FILE_ATTRIBUTES ||
      (GetFileAttributesW(verdict.Host.c_str()) & FILE_ATTRIBUTE_DIRECTORY))
    return refuse(L"the manifest's \"path\" " + Quoted(path) + L" resolves to " + verdict.Host +
                  L", which is no program to start");
  verdict.Caller = caller;
  verdict.Accepted = true;
  return verdict;
}

}  // namespace

TManifestVerdict JudgeManifest(const TBrowserModel& browser, const std::wstring& manifestPath, std::string_view bytes) {
  // Every family other than Chromium is judged by the Firefox rules, so a new one with rules of
  // its own needs a branch here.
  return browser.Family == TBrowserFamily::Chromium ? JudgeChromium(browser, manifestPath, bytes)
                                                    : JudgeFirefox(browser, manifestPath, bytes);
}
