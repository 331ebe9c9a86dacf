// The check's verdict for each browser against the verdict that browser's
// own code gives, one row per registration, policy, manifest or launch
// set-up. Each row is made in the test prefix's registry and a folder of
// its own, judged in this process, and taken away again.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/Extensions.h"
#include "rtl/Encoding.h"
#include "tests/installer/Installer.h"
#include "tests/support/Files.h"
#include "tools/HostCheck.h"
#include "tools/HostCheckLive.h"

namespace {

using testing_support::TTempDirectory;


// Initialised in order of definition, so it has to stay above the keys that append it. The
// manifests below and one block list row spell the host's name out as a literal, so a change of
// kNativeHostName has to be carried into them by hand.
const std::wstring kHostName(kNativeHostName);
// The keys carry no hive: each row picks the root it writes to, and Via puts "HKCU\" or "HKLM\" in
// front for the expected text.
const std::wstring kChromeKey = L"Software\\Google\\Chrome\\NativeMessagingHosts\\" + kHostName;
const std::wstring kChromiumKey = L"Software\\Chromium\\NativeMessagingHosts\\" + kHostName;
const std::wstring kEdgeKey = L"Software\\Microsoft\\Edge\\NativeMessagingHosts\\" + kHostName;
const std::wstring kMozillaKey = L"Software\\Mozilla\\NativeMessagingHosts\\" + kHostName;
const std::wstring kChromePolicy = L"Software\\Policies\\Google\\Chrome";
const std::wstring kEdgePolicy = L"Software\\Policies\\Microsoft\\Edge";
const std::wstring kBravePolicy = L"Software\\Policies\\BraveSoftware\\Brave";
const std::wstring kLayers = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
const std::wstring kSystemPolicy = L"Software\\Policies\\Microsoft\\Windows\\System";

// Rows edit this text with Replaced, so its spacing and line breaks matter as much as its content.
// The relative "path" is resolved against the manifest's own folder, which is why SetUp copies the
// host there.
const std::string kChromiumManifest = R"({
  "name": "com.zerbaloc.messaging_host",
  "description": "Zerbaloc native messaging host",
  "path": "zbMessagingHost.exe",
  "type": "stdio",
  "allowed_origins": ["chrome-extension://kdmbpfhlaneogcjibjogmaekflpnhdci/",
                      "chrome-extension://hnacfjolbekmgdpiphcnmfaoldkbgjei/"]
})";
// The opening brace has to come before the one in the add-on ID, because a row replaces the first
// "{" it finds. Another row looks for "]", a line break and "}" at the end, so the closing lines
// have to keep that form.
const std::string kFirefoxManifest = R"({
  "name": "com.zerbaloc.messaging_host",
  "description": "Zerbaloc native messaging host",
  "path": "zbMessagingHost.exe",
  "type": "stdio",
  "allowed_extensions": ["{5c1e9a37-8b2d-4f60-a914-7d3b0e62c8f5}"]
})";

// Changes the first match and leaves later ones alone. A pattern that is not found fails the test,
// since the row would otherwise judge an unedited manifest and could pass for the wrong reason.
// EXPECT is used because ASSERT cannot return from a function that gives back a value.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Any failure to open counts as absent, a refused access included. A view of 0 means the process's
// default registry view.
bool KeyPresent(HKEY root, REGSAM view, const std::wstring& key) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ | view, &opened) != ERROR_SUCCESS) return false;
  RegCloseKey(opened);
  return true;
}

// Everything a row changes, undone in reverse order when it goes, also
// when the row fails.
class TScratch {
 public:
  // Copies the path and does not own the folder, which has to outlive this object. File names are
  // appended directly, so the path has to end in a backslash.
  explicit TScratch(const TTempDirectory& folder) : FFolder(folder.Path()) {}
  // A copy would hold the same undo steps and run them a second time.
  TScratch(const TScratch&) = delete;
  TScratch& operator=(const TScratch&) = delete;
  ~TScratch() {
    // The order matters twice over. A later change may lie below a key that an earlier one
    // created, and Windows does not delete a key that still has subkeys. A value set twice also
    // gets back what it held before the first change.
    for (auto undo = FUndo.rbegin(); undo != FUndo.rend(); ++undo) (*undo)();
  }

  const std::wstring& Folder() const { return FFolder; }
  std::wstring Chromium() const { return FFolder + L"zbMessagingHost.chromium.json"; }
  std::wstring Firefox() const { return FFolder + L"zbMessagingHost.firefox.json"; }

  // A value of any type (the default one for a null name), its key and
  // missing parents made.
  void Value(HKEY root, REGSAM view, const std::wstring& key, const wchar_t* name, DWORD type, const void* data,
             DWORD size) {
    // Collects the missing keys before RegCreateKeyExW makes them, deepest first. With just
    // "Software" present, Chrome's registration key gives four entries: the host's key,
    // NativeMessagingHosts, Chrome and Google. Undo deletes them in that same order, so each is
    // without subkeys from this call when its turn comes.
    std::vector<std::wstring> created;
    // Climbs one component at a time and stops at the first ancestor that exists, or with an empty
    // string once no backslash is left. Keys that were there before are therefore never put on the
    // list.
    for (std::wstring parent = key; !parent.empty() && !KeyPresent(root, view, parent);) {
      created.push_back(parent);
      const size_t slash = parent.find_last_of(L'\\');
      parent = slash == std::wstring::npos ? std::wstring() : parent.substr(0, slash);
    }
    HKEY opened = nullptr;
    // A failure here leaves this method only, not the test body, and no undo step is stored.
    ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &opened, nullptr),
              ERROR_SUCCESS)
        << WideToUtf8(key);
    DWORD oldType = 0;
    std::vector<BYTE> old(65536);
    DWORD oldSize = static_cast<DWORD>(old.size());
    // The old value is kept as raw bytes together with its type, so undo writes back exactly what
    // was read, whether or not it was a string.
    const bool existed = RegQueryValueExW(opened, name, nullptr, &oldType, old.data(), &oldSize) == ERROR_SUCCESS;
    old.resize(existed ? oldSize : 0);
    // EXPECT rather than ASSERT, so that a failed write still closes the key and stores the undo
    // step for keys just created.
    EXPECT_EQ(RegSetValueExW(opened, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(opened);
    // The caller's pointer may be gone by the time undo runs, so the name is copied. A string
    // cannot hold null, which stands for the default value, so that is remembered separately.
    const std::wstring valueName = name ? name : L"";
    const bool named = name != nullptr;
    // Captures by value because the step runs from the destructor, long after these locals have
    // ended.
    FUndo.push_back([=] {
      HKEY key2 = nullptr;
      if (RegOpenKeyExW(root, key.c_str(), 0, KEY_ALL_ACCESS | view, &key2) == ERROR_SUCCESS) {
        const wchar_t* restored = named ? valueName.c_str() : nullptr;
        if (existed) {
          RegSetValueExW(key2, restored, 0, oldType, old.data(), static_cast<DWORD>(old.size()));
        } else {
          // Needed where the key itself was there before: it is not in the created list and stays,
          // so the value has to be taken out on its own.
          RegDeleteValueW(key2, restored);
        }
        RegCloseKey(key2);
      }
      // The handle is closed first, and the view has to be the one the keys were made in, or a
      // 32-bit machine key would be looked for in the wrong half of the registry. Results are
      // ignored; a key that has since gained other subkeys stays.
      for (const std::wstring& made : created) RegDeleteKeyExW(root, made.c_str(), view, 0);
    });
  }
  void Text(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ,
            REGSAM view = KEY_WOW64_64KEY) {
    // The size is in bytes and includes the terminating null: "*" is written as 4 bytes, and an
    // empty text as 2 bytes, not as a value without data.
    Value(root, view, key, name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }
  // The data is four bytes whatever type is passed, so the REG_QWORD row calls Value itself with
  // an eight-byte number.
  void Number(HKEY root, const std::wstring& key, const wchar_t* name, DWORD number, DWORD type = REG_DWORD) {
    Value(root, KEY_WOW64_64KEY, key, name, type, &number, sizeof(number));
  }
  // A key naming a manifest, as an installer writes it.
  void Register(HKEY root, const std::wstring& key, const std::wstring& manifest, REGSAM view = KEY_WOW64_64KEY) {
    // The null name selects the key's default value, which is where browsers look for the
    // manifest's path.
    Text(root, key, nullptr, manifest, REG_SZ, view);
  }
  // The package's own registration for the user.
  void RegisterAll() {
    // The three keys share one manifest file, so a row that rewrites Chromium() changes it for
    // Chrome, Edge and Chromium together. Just the path is stored, so a row may write the file
    // before or after this call.
    for (const std::wstring& key : {kChromeKey, kChromiumKey, kEdgeKey}) Register(HKEY_CURRENT_USER, key, Chromium());
    Register(HKEY_CURRENT_USER, kMozillaKey, Firefox());
  }
  // Files have no undo step. Both test loops write the two manifests afresh before each row, which
  // clears the previous row's edits.
  void Write(const std::wstring& path, const std::string& bytes) { ASSERT_TRUE(WriteBytes(path, bytes)); }
  void Environment(const wchar_t* name, const wchar_t* value) {
    wchar_t old[4096];
    // On success the length leaves out the terminating null; 0 means unset or empty, and a value
    // too long for the buffer gives the size it needs. Lengths from 1 to 4095 are therefore the
    // ones taken as an existing value to restore.
    const DWORD length = GetEnvironmentVariableW(name, old, 4096);
    const std::wstring saved = length > 0 && length < 4096 ? std::wstring(old, length) : std::wstring();
    const bool existed = length > 0 && length < 4096;
    const std::wstring variable = name;
    // A null value removes the variable. The change reaches this process alone, which is enough
    // because the check runs in it.
    SetEnvironmentVariableW(name, value);
    FUndo.push_back([=] { SetEnvironmentVariableW(variable.c_str(), existed ? saved.c_str() : nullptr); });
  }

 private:
  std::wstring FFolder;
  // One step for each change, in the order the changes were made.
  std::vector<std::function<void()>> FUndo;
};

// A browser's verdict in one line: "works via <key>", "broken: <reason>",
// "not registered", "not known: <why>".
std::map<std::string, std::string> Verdicts() {
  std::map<std::string, std::string> verdicts;
  for (const TBrowserCheck& check : CheckBrowsers()) {
    std::string line = WideToUtf8(StateName(check.State));
    if (check.State == TBrowserState::Works) {
      // Key first and launch style after it, so a test can compare as far as the key or go on into
      // how the host is started.
      line += " via " + WideToUtf8(check.Key) + "; " + WideToUtf8(LaunchStyleText(check.Launch));
    } else if (!check.Reason.empty()) {
      // Without a reason the line is the bare state name, which lets "not registered" be compared
      // as a whole.
      line += ": " + WideToUtf8(check.Reason);
    }
    verdicts[WideToUtf8(check.Browser)] = line;
  }
  return verdicts;
}

// Ends at the key, before the "; " and the launch style, so the result is meant for a prefix
// comparison and not for equality.
std::string Via(const std::wstring& hive, const std::wstring& key) { return "works via " + WideToUtf8(hive + key); }

// The test framework builds a new fixture for each test, so each test gets its own folder and its
// own check that the registry starts out empty.
class HostCheckVerdict : public ::testing::Test {
 protected:
  void SetUp() override {
    // A registration that is already there would answer for rows that expect none, and would fail
    // the "not registered" check after each row. A failure here keeps the test body from running.
    for (const std::wstring& key : {kChromeKey, kChromiumKey, kEdgeKey, kMozillaKey}) {
      ASSERT_FALSE(KeyPresent(HKEY_CURRENT_USER, 0, key)) << "an earlier registration is in the way";
      ASSERT_FALSE(KeyPresent(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, key)) << "an earlier registration is in the way";
    }
    ASSERT_TRUE(FFolder.Created());
    // Copied next to the manifests so that their relative "path" finds a real program. Without the
    // host, rows that expect "works" would have nothing to point to.
    for (const wchar_t* name : {L"zbMessagingHost.exe", L"Zerbaloc.exe"})
      ASSERT_TRUE(CopyFileW(BuiltFile(name).c_str(), (FFolder.Path() + name).c_str(), FALSE));
  }

  // Lives as long as the test, while each row's TScratch comes and goes within it.
  TTempDirectory FFolder{L"zbverdict"};
};

TEST_F(HostCheckVerdict, EachSetUpAsTheBrowsersOwnCodeJudgesIt) {
  const std::wstring user = L"HKCU\\";
  const std::wstring machine = L"HKLM\\";
  // The 32-bit view of the machine's hive is reported under WOW6432Node. The row that uses this
  // appends kChromeKey.substr(9), which drops the nine characters of "Software\" so that they do
  // not appear twice.
  const std::wstring machine32 = L"HKLM\\Software\\WOW6432Node\\";
  // A full path on purpose: a relative one would be turned down for its form before the missing
  // file came into play.
  const std::wstring missing = L"C:\\nowhere\\zb.json";
  const std::string notRegistered = "not registered";
  const std::string chromeViaChrome = Via(user, kChromeKey);
  // A loose prefix that takes any reason starting with "the manifest " and so leaves the parser's
  // wording open. The blank at the end keeps out reasons that start with "the manifest's".
  const std::string unreadable = "broken: the manifest ";

  struct TRow {
    const char* What;
    // Runs with both manifests already written in good form and with nothing registered.
    std::function<void(TScratch&)> Make;
    std::vector<std::pair<std::string, std::string>> Expect;  // browser -> what its verdict starts with
  };
  const std::vector<TRow> rows = {
      // Where each browser looks, and in which order.
      {"the package's registration",
       [](TScratch& s) { s.RegisterAll(); },
       {{kChrome, chromeViaChrome},
        {kEdge, Via(user, kEdgeKey)},
        {kChromium, Via(user, kChromiumKey)},
        {kBrave, Via(user, kChromiumKey)},
        {kVivaldi, Via(user, kChromiumKey)},
        {kOpera, "not known: Opera's code cannot be read"},
        {kFirefox, Via(user, kMozillaKey)}}},
      {"Chrome's key alone serves Edge and the Chromium builds too",
       [](TScratch& s) { s.Register(HKEY_CURRENT_USER, kChromeKey, s.Chromium()); },
       {{kChrome, chromeViaChrome},
        {kEdge, chromeViaChrome},
        {kChromium, chromeViaChrome},
        {kBrave, chromeViaChrome},
        {kFirefox, notRegistered}}},
      {"a stale Chrome key of the user's stops Edge before the machine's Edge key",
       [&](TScratch& s) {
         // The search ends at the first key that has a usable value, not at the first whose
         // manifest exists. It goes through the user's hive for all key names before it turns to
         // the machine's, so Edge never gets to its own good key there.
         s.Register(HKEY_CURRENT_USER, kChromeKey, missing);
         s.Register(HKEY_LOCAL_MACHINE, kEdgeKey, s.Chromium());
       },
       {{kEdge, "broken: the key names a missing file: C:\\nowhere\\zb.json"},
        {kChrome, "broken: the key names a missing file"},
        {kChromium, "broken: the key names a missing file"}}},
      {"Edge's own key comes before a stale Chrome key",
       [&](TScratch& s) {
         // The same stale key as in the row before, now with Edge's own key in the same hive. Edge
         // reads its own name first, so the stale one is not reached.
         s.Register(HKEY_CURRENT_USER, kChromeKey, missing);
         s.Register(HKEY_CURRENT_USER, kEdgeKey, s.Chromium());
       },
       {{kEdge, Via(user, kEdgeKey)}, {kChrome, "broken: the key names a missing file"}}},
      {"a stale Chromium key stops Chromium, Brave and Edge, not Chrome",
       [&](TScratch& s) {
         // Shows the order of the fallbacks: Edge comes to the Chromium key before Chrome's, so a
         // good Chrome key does not help it. Chrome reads just its own key and is untouched.
         s.Register(HKEY_CURRENT_USER, kChromiumKey, missing);
         s.Register(HKEY_CURRENT_USER, kChromeKey, s.Chromium());
       },
       {{kChrome, chromeViaChrome},
        {kChromium, "broken: the key names a missing file"},
        {kBrave, "broken: the key names a missing file"},
        {kEdge, "broken: the key names a missing file"}}},
      {"the machine's 32-bit view before its 64-bit one",
       [&](TScratch& s) {
         // Both views hold Chrome's key, and the bad one is in the 32-bit view, so a search in the
         // other order would say "works". Firefox is registered in the 64-bit view alone and is
         // found there.
         s.Register(HKEY_LOCAL_MACHINE, kChromeKey, missing, KEY_WOW64_32KEY);
         s.Register(HKEY_LOCAL_MACHINE, kChromeKey, s.Chromium(), KEY_WOW64_64KEY);
         s.Register(HKEY_LOCAL_MACHINE, kMozillaKey, s.Firefox(), KEY_WOW64_64KEY);
       },
       {{kChrome, "broken: the key names a missing file"}, {kFirefox, Via(machine, kMozillaKey)}}},
      {"a good 32-bit machine key",
       [&](TScratch& s) { s.Register(HKEY_LOCAL_MACHINE, kChromeKey, s.Chromium(), KEY_WOW64_32KEY); },
       {{kChrome, Via(machine32, kChromeKey.substr(9))}}},
      // How each browser reads the key's value.
      {"REG_EXPAND_SZ: Chromium expands it, Firefox passes it over",
       [&](TScratch& s) {
         // Set before the values are judged, since expansion uses this process's environment. The
         // folder ends in a backslash, so the registered text has no separator after the closing
         // percent sign.
         s.Environment(L"ZB_VERDICT_FOLDER", s.Folder().c_str());
         s.Text(HKEY_CURRENT_USER, kChromeKey, nullptr, L"%ZB_VERDICT_FOLDER%zbMessagingHost.chromium.json",
                REG_EXPAND_SZ);
         s.Text(HKEY_CURRENT_USER, kMozillaKey, nullptr, L"%ZB_VERDICT_FOLDER%zbMessagingHost.firefox.json",
                REG_EXPAND_SZ);
       },
       {{kChrome, chromeViaChrome},
        {kFirefox, "broken: the key HKCU\\" + WideToUtf8(kMozillaKey) +
                       " is passed over: its default value is REG_EXPAND_SZ, which Firefox does not read"}}},
      {"REG_EXPAND_SZ for Firefox with the machine's key behind it",
       [&](TScratch& s) {
         // The path is written out in full with nothing to expand, so the value's type alone makes
         // Firefox move on to the machine's key.
         s.Text(HKEY_CURRENT_USER, kMozillaKey, nullptr, s.Firefox(), REG_EXPAND_SZ);
         s.Register(HKEY_LOCAL_MACHINE, kMozillaKey, s.Firefox());
       },
       {{kFirefox, Via(machine, kMozillaKey)}}},
      {"a number where the path belongs: Chromium passes it over",
       [&](TScratch& s) {
         // Both browsers have a good machine key behind the number, so the verdicts tell passing
         // over from stopping: Chrome goes on to the machine's key, Firefox ends at the user's.
         s.Number(HKEY_CURRENT_USER, kChromeKey, nullptr, 7);
         s.Register(HKEY_LOCAL_MACHINE, kChromeKey, s.Chromium());
         s.Number(HKEY_CURRENT_USER, kMozillaKey, nullptr, 7);
         s.Register(HKEY_LOCAL_MACHINE, kMozillaKey, s.Firefox());
       },
       {{kChrome, Via(machine, kChromeKey)},
        {kFirefox, "broken: the key HKCU\\" + WideToUtf8(kMozillaKey) + ": its default value is a REG_DWORD"}}},
      {"a REG_MULTI_SZ path stops Firefox",
       [&](TScratch& s) {
         // Two nulls are appended and the size below adds the string's own, so the data is the
         // path and three nulls, enough to end both the string and the list.
         const std::wstring list = s.Firefox() + L'\0' + L'\0';
         s.Value(HKEY_CURRENT_USER, KEY_WOW64_64KEY, kMozillaKey, nullptr, REG_MULTI_SZ, list.c_str(),
                 static_cast<DWORD>((list.size() + 1) * sizeof(wchar_t)));
         s.Register(HKEY_LOCAL_MACHINE, kMozillaKey, s.Firefox());
       },
       {{kFirefox, "broken: the key HKCU\\" + WideToUtf8(kMozillaKey) + ": its default value is a REG_MULTI_SZ"}}},
      {"an empty value: the end for Chromium, passed over by Firefox",
       [&](TScratch& s) {
         // The value exists and holds one terminating null, which differs from a key without a
         // default value, the case of a later row.
         s.Text(HKEY_CURRENT_USER, kChromeKey, nullptr, L"");
         s.Text(HKEY_CURRENT_USER, kMozillaKey, nullptr, L"");
         s.Register(HKEY_LOCAL_MACHINE, kChromeKey, s.Chromium());
         s.Register(HKEY_LOCAL_MACHINE, kMozillaKey, s.Firefox());
       },
       {{kChrome, "broken: the key HKCU\\" + WideToUtf8(kChromeKey) + " has an empty default value"},
        {kFirefox, Via(machine, kMozillaKey)}}},
      {"a relative manifest path",
       [&](TScratch& s) { s.Register(HKEY_CURRENT_USER, kChromeKey, L"zbMessagingHost.chromium.json"); },
       {{kChrome, "broken: the key HKCU\\" + WideToUtf8(kChromeKey) +
                      " names \"zbMessagingHost.chromium.json\", which is not a full path"}}},
      {"a key without a default value is passed over",
       [&](TScratch& s) {
         // Writing a named value creates the key while its default value stays unset.
         s.Text(HKEY_CURRENT_USER, kChromeKey, L"other", L"x");
         s.Register(HKEY_LOCAL_MACHINE, kChromeKey, s.Chromium());
       },
       {{kChrome, Via(machine, kChromeKey)}}},
      // How each browser reads the manifest.
      {"a cp1252 byte in the description",
       [](TScratch& s) {
         s.RegisterAll();
         // The byte F4 opens a four-byte sequence in UTF-8, but a plain "t" follows it, so the
         // file is not valid UTF-8.
         s.Write(s.Chromium(), Replaced(kChromiumManifest, "messaging host", "messaging h\xF4te"));
         s.Write(s.Firefox(), Replaced(kFirefoxManifest, "messaging host", "messaging h\xF4te"));
       },
       {{kChrome, unreadable}, {kEdge, unreadable}, {kFirefox, unreadable}}},
      {"comments and a raw line break in a string: Chromium's JSON, not Firefox's",
       [](TScratch& s) {
         s.RegisterAll();
         // The "\n" inside the description becomes a real line break in the file, not an escape.
         // The original description is taken out first, so the manifest still has exactly one.
         const std::string relaxed = "// the host\n{ /* note */ \"description\": \"Zerbaloc\nhost\", ";
         s.Write(s.Chromium(), Replaced(Replaced(kChromiumManifest, "\"description\": \"Zerbaloc native messaging host\",", ""),
                                        "{", relaxed));
         s.Write(s.Firefox(), Replaced(Replaced(kFirefoxManifest, "\"description\": \"Zerbaloc native messaging host\",", ""),
                                       "{", relaxed));
       },
       {{kChrome, chromeViaChrome}, {kEdge, Via(user, kEdgeKey)}, {kFirefox, unreadable}}},
      {"an empty description: Firefox's schema takes it, Chromium does not",
       [](TScratch& s) {
         s.RegisterAll();
         // The property stays in place with an empty string, so the row tests the value and not a
         // missing name.
         s.Write(s.Chromium(), Replaced(kChromiumManifest, "\"Zerbaloc native messaging host\"", "\"\""));
         s.Write(s.Firefox(), Replaced(kFirefoxManifest, "\"Zerbaloc native messaging host\"", "\"\""));
       },
       {{kChrome, "broken: the manifest has no \"description\""}, {kFirefox, Via(L"HKCU\\", kMozillaKey)}}},
      {"a byte order mark",
       [](TScratch& s) {
         s.RegisterAll();
         s.Write(s.Chromium(), "\xEF\xBB\xBF" + kChromiumManifest);
         s.Write(s.Firefox(), "\xEF\xBB\xBF" + kFirefoxManifest);
       },
       {{kChrome, chromeViaChrome}, {kFirefox, Via(L"HKCU\\", kMozillaKey)}}},
      {"a trailing comma: neither reader takes it",
       [](TScratch& s) {
         s.RegisterAll();
         // Chromium's copy gets two commas in a row in the middle of the object, Firefox's a comma
         // before the closing brace.
         s.Write(s.Chromium(), Replaced(kChromiumManifest, "\"stdio\",", "\"stdio\",,"));
         s.Write(s.Firefox(), Replaced(kFirefoxManifest, "]\n}", "],\n}"));
       },
       {{kChrome, unreadable}, {kFirefox, unreadable}}},
      {"an escaped lone surrogate: JavaScript takes it, Chromium does not",
       [](TScratch& s) {
         s.RegisterAll();
         s.Write(s.Chromium(), Replaced(kChromiumManifest, "messaging host\"", "messaging host \\uD800\""));
         s.Write(s.Firefox(), Replaced(kFirefoxManifest, "messaging host\"", "messaging host \\uD800\""));
       },
       {{kChrome, unreadable}, {kFirefox, Via(L"HKCU\\", kMozillaKey)}}},
      {"a \\x escape: Chromium's extension",
       [](TScratch& s) {
         s.RegisterAll();
         // The file holds \x41, which stands for "A" in JavaScript strings but is not an escape in
         // standard JSON.
         s.Write(s.Chromium(), Replaced(kChromiumManifest, "messaging host\"", "messaging host \\x41\""));
         s.Write(s.Firefox(), Replaced(kFirefoxManifest, "messaging host\"", "messaging host \\x41\""));
       },
       {{kChrome, chromeViaChrome}, {kFirefox, unreadable}}},
      {"a property Firefox's schema does not know",
       [](TScratch& s) {
         s.RegisterAll();
         // Each manifest gets the property that belongs to the other browser family, which shows
         // that Firefox turns down an unknown name and Chromium leaves it unread.
         s.Write(s.Firefox(), Replaced(kFirefoxManifest, "\"type\"", "\"allowed_origins\": [], \"type\""));
         s.Write(s.Chromium(), Replaced(kChromiumManifest, "\"type\"", "\"allowed_extensions\": [], \"type\""));
       },
       {{kFirefox, "broken: the manifest has the property \"allowed_origins\""}, {kChrome, chromeViaChrome}}},
      {"the add-on ID in capitals: a valid ID, but not the add-on's",
       [](TScratch& s) {
         s.RegisterAll();
         // The same hexadecimal value in other letter case, so the verdict rests on an exact
         // comparison of the text.
         s.Write(s.Firefox(), Replaced(kFirefoxManifest, "5c1e9a37-8b2d", "5C1E9A37-8B2D"));
       },
       {{kFirefox, "broken: the manifest's \"allowed_extensions\" lacks the Zerbaloc add-on ID"}}},
      {"an origin with a path: Chromium matches scheme and host only",
       [](TScratch& s) {
         s.RegisterAll();
         s.Write(s.Chromium(), Replaced(kChromiumManifest, "kdmbpfhlaneogcjibjogmaekflpnhdci/",
                                        "kdmbpfhlaneogcjibjogmaekflpnhdci/background.html"));
       },
       {{kChrome, chromeViaChrome}, {kEdge, Via(L"HKCU\\", kEdgeKey)}}},
      {"a name Chromium does not take",
       [](TScratch& s) {
         s.RegisterAll();
         s.Write(s.Chromium(), Replaced(kChromiumManifest, "com.zerbaloc", "Com.zerbaloc"));
       },
       {{kChrome, "broken: the manifest's \"name\" \"Com.zerbaloc.messaging_host\" is not a valid host name"}}},
      {"Firefox's manifest names the host with forward slashes",
       [](TScratch& s) {
         s.RegisterAll();
         // The path becomes absolute here. Backslashes would have to be doubled inside a JSON
         // string; forward slashes go in as they are.
         std::string folder = WideToUtf8(s.Folder());
         std::replace(folder.begin(), folder.end(), '\\', '/');
         s.Write(s.Firefox(), Replaced(kFirefoxManifest, "\"zbMessagingHost.exe\"", "\"" + folder + "zbMessagingHost.exe\""));
       },
       {{kFirefox, Via(L"HKCU\\", kMozillaKey)}}},
      // The administrator's policies, in every form Chromium's loader reads.
      {"a block list written as one REG_SZ holding a JSON list",
       [](TScratch& s) {
         s.RegisterAll();
         // The list is one value in the policy key itself. The usual form, in rows further down,
         // is a subkey of that name with numbered values.
         s.Text(HKEY_LOCAL_MACHINE, kChromePolicy, L"NativeMessagingBlocklist", L"[\"*\"]");
       },
       {{kChrome, "broken: the policy HKLM\\" + WideToUtf8(kChromePolicy) + " NativeMessagingBlocklist (a JSON list) blocks \"*\""},
        {kEdge, Via(L"HKCU\\", kEdgeKey)}}},
      {"a JSON list with a trailing comma, as the loader allows",
       [](TScratch& s) {
         s.RegisterAll();
         // The broken verdict proves that the list was read in spite of the comma, which strict
         // JSON would not allow.
         s.Text(HKEY_CURRENT_USER, kEdgePolicy, L"NativeMessagingBlocklist", L"[\"com.zerbaloc.messaging_host\",]");
       },
       {{kEdge, "broken: the policy HKCU\\" + WideToUtf8(kEdgePolicy)}}},
      {"a JSON list with a comment is not converted",
       [](TScratch& s) {
         s.RegisterAll();
         // Text that cannot be converted yields no list, so nothing is blocked, although the entry
         // "*" would match any host.
         s.Text(HKEY_CURRENT_USER, kEdgePolicy, L"NativeMessagingBlocklist", L"[\"*\" /* all */]");
       },
       {{kEdge, Via(L"HKCU\\", kEdgeKey)}}},
      {"a list entry of type REG_EXPAND_SZ",
       [](TScratch& s) {
         s.RegisterAll();
         s.Text(HKEY_LOCAL_MACHINE, kChromePolicy + L"\\NativeMessagingBlocklist", L"1", L"*", REG_EXPAND_SZ);
       },
       {{kChrome, "broken: the policy HKLM\\" + WideToUtf8(kChromePolicy) + "\\NativeMessagingBlocklist blocks \"*\""}}},
      {"list entries that are a number or not numbered are dropped",
       [](TScratch& s) {
         s.RegisterAll();
         // One entry has a number for its name but the wrong type, the other the right type but no
         // number for its name. Both are dropped, so the "*" has no effect.
         s.Number(HKEY_LOCAL_MACHINE, kChromePolicy + L"\\NativeMessagingBlocklist", L"1", 42);
         s.Text(HKEY_LOCAL_MACHINE, kChromePolicy + L"\\NativeMessagingBlocklist", L"first", L"*");
       },
       {{kChrome, chromeViaChrome}}},
      {"the list's old name",
       [](TScratch& s) {
         s.RegisterAll();
         s.Text(HKEY_CURRENT_USER, kChromePolicy + L"\\NativeMessagingBlacklist", L"1", L"*");
       },
       {{kChrome, "broken: the policy HKCU\\" + WideToUtf8(kChromePolicy) + "\\NativeMessagingBlacklist blocks"}}},
      {"the allow list lifts the block",
       [](TScratch& s) {
         s.RegisterAll();
         // Two policies from two hives in two forms, a JSON text and a subkey, are combined. The
         // host's exact name in the allow list outweighs the "*".
         s.Text(HKEY_LOCAL_MACHINE, kChromePolicy, L"NativeMessagingBlocklist", L"[\"*\"]");
         s.Text(HKEY_CURRENT_USER, kChromePolicy + L"\\NativeMessagingAllowlist", L"1", kHostName);
       },
       {{kChrome, chromeViaChrome}}},
      {"the machine's list outranks the user's",
       [](TScratch& s) {
         s.RegisterAll();
         // The same policy in both hives is replaced, not merged. The machine's list names another
         // host, so the user's "*" does not count.
         s.Text(HKEY_LOCAL_MACHINE, kChromePolicy + L"\\NativeMessagingBlocklist", L"1", L"com.other.host");
         s.Text(HKEY_CURRENT_USER, kChromePolicy + L"\\NativeMessagingBlocklist", L"1", L"*");
       },
       {{kChrome, chromeViaChrome}}},
      {"Brave's own policy key",
       [](TScratch& s) {
         s.RegisterAll();
         // Brave shares Chromium's registration key but reads policies from its own, so Chromium
         // is not affected.
         s.Text(HKEY_LOCAL_MACHINE, kBravePolicy + L"\\NativeMessagingBlocklist", L"1", L"*");
       },
       {{kBrave, "broken: the policy HKLM\\" + WideToUtf8(kBravePolicy)}, {kChromium, Via(L"HKCU\\", kChromiumKey)}}},
      {"user-level hosts turned off by a string \"0\"",
       [](TScratch& s) {
         s.RegisterAll();
         // The text is converted to a number and so switches the policy off. The host is
         // registered for the user alone, which leaves Chrome with a key it ignores.
         s.Text(HKEY_LOCAL_MACHINE, kChromePolicy, L"NativeMessagingUserLevelHosts", L"0");
       },
       {{kChrome, "broken: the browser ignores the user's key HKCU\\" + WideToUtf8(kChromeKey)},
        {kEdge, Via(L"HKCU\\", kEdgeKey)}}},
      {"user-level hosts off, and the machine registers the host",
       [](TScratch& s) {
         s.RegisterAll();
         // Edge's good key in the user's hive is skipped. The machine's hive has no Edge or
         // Chromium key, so the search ends at Chrome's.
         s.Number(HKEY_LOCAL_MACHINE, kEdgePolicy, L"NativeMessagingUserLevelHosts", 0);
         s.Register(HKEY_LOCAL_MACHINE, kChromeKey, s.Chromium());
       },
       {{kEdge, Via(L"HKLM\\", kChromeKey)}}},
      {"a REG_QWORD policy is not read",
       [](TScratch& s) {
         s.RegisterAll();
         // Zero would turn the user's hosts off if it were read, so "works via" the user's key
         // proves that the type is passed over.
         const ULONGLONG zero = 0;
         s.Value(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, kChromePolicy, L"NativeMessagingUserLevelHosts", REG_QWORD, &zero,
                 sizeof(zero));
       },
       {{kChrome, chromeViaChrome}}},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.What);
    // Declared outside the block so that the verdicts outlive the scratch object.
    std::map<std::string, std::string> verdicts;
    {
      // The block ends before anything is compared, so the registry is already restored when an
      // assertion leaves the test early.
      TScratch scratch(FFolder);
      scratch.Write(scratch.Chromium(), kChromiumManifest);
      scratch.Write(scratch.Firefox(), kFirefoxManifest);
      row.Make(scratch);
      verdicts = Verdicts();
    }
    for (const auto& [browser, expected] : row.Expect) {
      // Looking up a missing browser in the map would add an empty line, so its presence is
      // checked first, and a name that is not reported ends the test.
      ASSERT_EQ(verdicts.count(browser), 1u) << browser;
      EXPECT_TRUE(verdicts[browser].starts_with(expected)) << browser << "\n  is: " << verdicts[browser]
                                                           << "\n  expected: " << expected;
    }
    // Taken away again: nothing of the row is left for the next.
    for (const auto& [browser, verdict] : Verdicts()) {
      // Opera's verdict is "not known" whatever is registered, so it cannot show whether a row was
      // cleaned up.
      if (browser != kOpera) {
        EXPECT_EQ(verdict, notRegistered) << browser;
      }
    }
  }
}

// What starts the host: the launch style the policy sets, and what on the
// machine stops each style.
TEST_F(HostCheckVerdict, WhatStartsTheHost) {
  // The same shape as in the test above, but the loop registers the host before Make runs, so rows
  // change just the conditions for starting it.
  struct TRow {
    const char* What;
    std::function<void(TScratch&)> Make;
    std::vector<std::pair<std::string, std::string>> Expect;
  };
  // Values under the Layers key are named by a program's full path, so this has to be the path
  // that the manifest's relative "path" resolves to.
  const std::wstring host = FFolder.Path() + L"zbMessagingHost.exe";
  wchar_t system[MAX_PATH];
  // The system directory comes without a trailing backslash, hence the one in front of cmd.exe.
  GetSystemDirectoryW(system, MAX_PATH);
  const std::wstring cmd = std::wstring(system) + L"\\cmd.exe";
  // Left open after the parenthesis because it is compared as a prefix.
  const std::string eitherStyle = "through " + WideToUtf8(cmd) + " or directly (no NativeHostsExecutablesLaunchDirectly";
  const std::vector<TRow> rows = {
      {"no policy: either style, as the browser's rollout decides",
       [&](TScratch& s) { s.Environment(L"COMSPEC", cmd.c_str()); },
       {{kChrome, "works via HKCU\\" + WideToUtf8(kChromeKey) + "; started " + eitherStyle},
        {kFirefox, "works via HKCU\\" + WideToUtf8(kMozillaKey) + "; started directly (Firefox"}}},
      {"the policy starts .exe hosts directly",
       [&](TScratch& s) { s.Number(HKEY_LOCAL_MACHINE, kChromePolicy, L"NativeHostsExecutablesLaunchDirectly", 1); },
       {{kChrome, "works via HKCU\\" + WideToUtf8(kChromeKey) + "; started directly (the policy HKLM\\"}}},
      {"the policy keeps the command processor",
       [&](TScratch& s) {
         // Rows whose outcome depends on the command processor set COMSPEC themselves, so the
         // result does not hang on the environment the tests were started in.
         s.Environment(L"COMSPEC", cmd.c_str());
         s.Number(HKEY_CURRENT_USER, kEdgePolicy, L"NativeHostsExecutablesLaunchDirectly", 0);
       },
       {{kEdge, "works via HKCU\\" + WideToUtf8(kEdgeKey) + "; started through " + WideToUtf8(cmd) + " (the policy HKCU\\"}}},
      {"COMSPEC not set",
       [&](TScratch& s) { s.Environment(L"COMSPEC", nullptr); },
       {{kChrome, "broken: the host cannot be started through the command processor: COMSPEC is not set"},
        {kFirefox, "works"}}},
      {"COMSPEC not set, but the policy starts the host directly",
       [&](TScratch& s) {
         // Chrome's policy does not reach Edge. Without a policy Edge may use either style, and
         // one unusable style is enough for "broken".
         s.Environment(L"COMSPEC", nullptr);
         s.Number(HKEY_LOCAL_MACHINE, kChromePolicy, L"NativeHostsExecutablesLaunchDirectly", 1);
       },
       {{kChrome, "works"}, {kEdge, "broken: the host cannot be started through the command processor: COMSPEC"}}},
      {"COMSPEC naming no program",
       [&](TScratch& s) { s.Environment(L"COMSPEC", L"C:\\nowhere\\cmd.exe"); },
       {{kChrome, "broken: the host cannot be started through the command processor: COMSPEC names C:\\nowhere\\cmd.exe"}}},
      {"the command processor turned off by policy",
       [&](TScratch& s) {
         s.Environment(L"COMSPEC", cmd.c_str());
         // The value 1 also stops commands handed to cmd.exe, which is how a browser would start
         // the host; the 2 in the next row closes just the interactive prompt.
         s.Number(HKEY_CURRENT_USER, kSystemPolicy, L"DisableCMD", 1);
       },
       {{kChrome, "broken: the host cannot be started through the command processor: the policy"},
        {kFirefox, "works"}}},
      {"the interactive command prompt alone turned off",
       [&](TScratch& s) {
         s.Environment(L"COMSPEC", cmd.c_str());
         s.Number(HKEY_CURRENT_USER, kSystemPolicy, L"DisableCMD", 2);
       },
       {{kChrome, "works"}}},
      {"RUNASADMIN on the host stops every browser",
       [&](TScratch& s) { s.Text(HKEY_CURRENT_USER, kLayers, host.c_str(), L"~ RUNASADMIN"); },
       {{kChrome, "broken: the host cannot be started in either style: the host " + WideToUtf8(host) +
                      " has the compatibility layer RUNASADMIN"},
        {kFirefox, "broken: the host cannot be started directly: the host " + WideToUtf8(host)}}},
      {"RUNASADMIN on the command processor",
       [&](TScratch& s) {
         // The layer is on cmd.exe and not on the host, so Firefox, which starts the host
         // directly, still works.
         s.Environment(L"COMSPEC", cmd.c_str());
         s.Text(HKEY_CURRENT_USER, kLayers, cmd.c_str(), L"~ RUNASADMIN");
       },
       {{kChrome, "broken: the host cannot be started through the command processor: the command processor"},
        {kFirefox, "works"}}},
      {"another layer on the host is only noted",
       [&](TScratch& s) { s.Text(HKEY_CURRENT_USER, kLayers, host.c_str(), L"~ WINXPSP3"); },
       {{kChrome, "works"}, {kFirefox, "works"}}},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.What);
    std::map<std::string, std::string> verdicts;
    {
      TScratch scratch(FFolder);
      scratch.Write(scratch.Chromium(), kChromiumManifest);
      scratch.Write(scratch.Firefox(), kFirefoxManifest);
      // Done before Make, so that each row's change is laid over a registration that works.
      scratch.RegisterAll();
      row.Make(scratch);
      verdicts = Verdicts();
    }
    for (const auto& [browser, expected] : row.Expect) {
      // A browser missing from the map gives an empty line here, which cannot start with the
      // expected text and so fails as well.
      EXPECT_TRUE(verdicts[browser].starts_with(expected)) << browser << "\n  is: " << verdicts[browser]
                                                           << "\n  expected: " << expected;
    }
  }
}

// Run elevated, the live check starts no host a user could have chosen.
TEST(HostCheckElevated, RefusesAHostFoundThroughTheUsersKey) {
  TBrowserCheck check;
  check.State = TBrowserState::Works;
  check.Key = L"HKCU\\" + kChromeKey;
  // Marks the host as found through a key the user can write, which is what the refusal's text
  // names.
  check.UserKey = true;
  check.Host = L"C:\\Zb\\zbMessagingHost.exe";
  // An empty text means no refusal. The same check is passed twice and differs only in the
  // elevation flag, so the refusal rests on that flag.
  EXPECT_EQ(ElevatedRefusal(check, false), L"");
  const std::wstring refusal = ElevatedRefusal(check, true);
  EXPECT_TRUE(refusal.starts_with(L"not started: this check runs with administrator rights, and the host was found "
                                  L"through the user's key HKCU\\"))
      << WideToUtf8(refusal);
}

// What the live check runs: the browser's command processor from COMSPEC,
// the host's own folder, and the program the command processor would
// really start after expanding %VAR%.
TEST(HostCheckLiveStarts, AsTheBrowserWouldStartTheHost) {
  // Filled in by hand instead of by CheckBrowsers, so the test needs no registry keys and no
  // files.
  TBrowserCheck check;
  check.State = TBrowserState::Works;
  // The variable stands literally in the folder's name. The command processor would expand it to
  // C:\Zb\bin, while a direct start takes the name as it is.
  check.Host = L"C:\\Zb\\%ZB_VERDICT_PART%\\zbMessagingHost.exe";
  // In another folder than the host, so a current directory taken from the manifest would show up
  // below.
  check.Manifest = L"C:\\Manifests\\zbMessagingHost.chromium.json";
  check.Caller = L"chrome-extension://" + std::wstring(kChromeExtensionId) + L"/";
  check.Launch.CommandProcessor = L"C:\\Windows\\system32\\cmd.exe";
  // Has to be set before the starts are worked out, because expansion reads this process's
  // environment.
  SetEnvironmentVariableW(L"ZB_VERDICT_PART", L"bin");
  struct TRow {
    TLaunchStyle Style;
    std::vector<std::pair<TStartStyle, std::wstring>> Runs;  // style, program
  };
  // A launch style of Either gives two runs, and their order is part of the expectation: the
  // command processor first, then the direct start.
  const TRow rows[] = {
      {TLaunchStyle::CommandProcessor, {{TStartStyle::CommandProcessor, L"C:\\Zb\\bin\\zbMessagingHost.exe"}}},
      {TLaunchStyle::Direct, {{TStartStyle::DirectNamedPipes, check.Host}}},
      {TLaunchStyle::Either,
       {{TStartStyle::CommandProcessor, L"C:\\Zb\\bin\\zbMessagingHost.exe"},
        {TStartStyle::DirectNamedPipes, check.Host}}},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.Style));
    check.Launch.Style = row.Style;
    const std::vector<THostRun> runs = StartsAsTheBrowserDoes(check);
    // Ends the test on a mismatch, because the loop indexes the expected runs by the position of
    // the actual ones.
    ASSERT_EQ(runs.size(), row.Runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].Start.Style, row.Runs[i].first);
      EXPECT_EQ(WideToUtf8(runs[i].Program), WideToUtf8(row.Runs[i].second));
      // The folder keeps the unexpanded name and its trailing backslash in both styles, even where
      // the program's path was expanded.
      EXPECT_EQ(WideToUtf8(runs[i].Start.CurrentDirectory), "C:\\Zb\\%ZB_VERDICT_PART%\\");
      if (runs[i].Start.Style == TStartStyle::CommandProcessor) {
        EXPECT_EQ(WideToUtf8(runs[i].Start.CommandProcessor), "C:\\Windows\\system32\\cmd.exe");
      }
    }
  }
  SetEnvironmentVariableW(L"ZB_VERDICT_PART", nullptr);
}

}  // namespace
