#pragma once
// What the host learns from its surroundings while it starts: the user's
// name (which names the pipe to the desktop application), the desktop
// application's version, and which browser started it.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The desktop application's executable, expected beside the host.
inline constexpr std::wstring_view kApplicationFileName = L"Zerbaloc.exe";
// The host's executable: the one client the desktop application serves.
inline constexpr std::wstring_view kHostFileName = L"zbMessagingHost.exe";

// Full path of the running executable; empty if the system cannot say.
std::wstring ModuleFileName();

// Full path of a file in the directory of the host's own executable.
std::wstring HostDirectoryFile(std::wstring_view fileName);

// Who a process is: the full path of its executable and the security
// identifier of the user it runs as.
struct TProcessIdentity {
  std::wstring ImagePath;
  std::vector<uint8_t> UserSid;
};

// The identity of a process; false when it cannot be opened or queried.
bool QueryProcessIdentity(DWORD processId, TProcessIdentity& identity);
// The user this process runs as; false when the system cannot say.
bool CurrentUserSid(std::vector<uint8_t>& sid);

// Whether the process at the other end of a pipe (its server, or its client)
// is the one we trust: the executable at `executable` (paths compared
// without regard to letter case) run by the very user `userSid`. The folder
// of the executable is readable by every user of the machine, so the path
// alone does not tell our program from another user's copy of it.
bool IsTrustedServer(const TProcessIdentity& server, std::wstring_view executable, const std::vector<uint8_t>& userSid);

// What the check of a pipe's server found, and so why it refused one.
enum class TServerVerdict {
  Trusted,
  Unidentified,  // the server's process id, image or user could not be read
  OtherImage,    // another executable
  OtherUser,     // the expected executable, run by another user
};
struct TServerCheck {
  TServerVerdict Verdict = TServerVerdict::Unidentified;
  DWORD ProcessId = 0;     // 0 when the pipe did not name its server
  DWORD Error = 0;         // Unidentified: the system's error of the call that failed
  std::wstring ImagePath;  // the server's executable, when it could be read
};

// Checks the process serving the pipe (of which `pipe` is the client end):
// trusted when it runs the executable at `executable` as this process's own
// user. Reads nothing from and writes nothing to the pipe.
TServerCheck CheckPipeServer(HANDLE pipe, std::wstring_view executable);
// The same as a yes or no.
bool PipeServedBy(HANDLE pipe, std::wstring_view executable);
// The same for the other end: whether the client connected to `pipe` (of
// which this process serves this instance) runs `executable` as our user.
bool PipeClientIs(HANDLE pipe, std::wstring_view executable);

// Where the user's name comes from. Each source fills the name and returns
// true, or returns false when the system could not say.
struct TUserNameSource {
  // Domain (or computer) name, "\", account name.
  std::function<bool(std::wstring&)> SamCompatible;
  // The same form put together from the computer name and the plain
  // account name, for when the first source fails.
  std::function<bool(std::wstring&)> ComputerAndAccount;

  static TUserNameSource System();
};

// "CORP\jdoe" -> "CORP.jdoe.zb19".
std::wstring PipeNameFromUserName(std::wstring_view userName);

// The pipe name for the logged-on user; empty text when no user name could
// be obtained at all (which the pipe name's validation then refuses).
std::wstring BuildPipeName(const TUserNameSource& source = TUserNameSource::System());

// "17.0.3" from the file version of the executable at `path`; when the
// version cannot be read, a message saying why.
std::wstring GetFileVersionText(const std::wstring& path);
// The same, for callers that must tell the two apart: true with the version
// in `text`, or false with the message.
bool ReadFileVersion(const std::wstring& path, std::wstring& text);
// The version text of Zerbaloc.exe beside the host.
std::wstring GetAppVersionString();

// The browser named by the extension identifier on the command line:
// "Microsoft Edge", "Mozilla Firefox", "Google Chrome" or "Unknown".
std::wstring IdentifyBrowser(std::wstring_view commandLine);
inline constexpr std::wstring_view kUnknownBrowser = L"Unknown";

// The same, with the identifier that named it (empty for "Unknown").
struct TCaller {
  std::wstring_view Browser;
  std::wstring_view ExtensionId;
};
TCaller IdentifyCaller(std::wstring_view commandLine);
