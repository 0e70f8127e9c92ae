// Update checks against the maker's update server: the firmware check (logger firmware files
// and the adapter firmware file), the end-of-life notice with "bom.sha" and its notice pages,
// support-file fetches, and the software updater. No user interface: texts go out through
// OnText with the place the main window shows them, questions through callbacks.
//
// All addresses derive from UPDATEPATH: a file is fetched from UPDATEPATH up to its last "/"
// plus "/" and the file name. Downloads go first to a scratch file in the downloads folder and
// replace a local file only when complete and valid.
#pragma once

#include "core/types.h"
#include "link/http.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvar {

class TIniLoad;

// Where a text of the checks is shown.
enum class TUpdateView : uint8_t {
    uvUpdateMsg, // the update message label
    uvQlr,       // the local logger firmware label
    uvQlrWeb,    // the web logger firmware label
    uvQdxWeb,    // the adapter firmware label
    uvStatus,    // the status line
    uvMemo,      // a line of the Info memo
    uvMemoClear, // the Info memo is cleared (empty text)
    uvBox,       // a message box
    uvCaption,   // the main window's caption
    uvAbout,     // a line of the About tab's hidden memo
    uvWizard,    // a text of the software-update wizard
    uvLog        // the diagnostic trace
};
using enum TUpdateView;
std::string_view EnumName(TUpdateView v);

using TUpdateText = std::function<void(TUpdateView view, const std::string& text)>;

// Raised by the firmware check for an installation it cannot write to.
struct EUpdateError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr uint8_t kAdapterHw = 0xD1;
inline constexpr std::string_view kAdapterFile = "nuvar.tau";
inline constexpr std::string_view kBomFile = "bom.sha";

// The downloads folder (created on use): scratch downloads and the fetched support files.
std::string DownloadDir();
// UPDATEPATH up to (not including) its last "/"; empty when it is no http(s) address of a file.
std::string UpdateBaseUrl(std::string_view updatePath);

// The highest firmware version for `hardware` in an adapter firmware file, or -1 when the file
// is missing, cannot be deciphered, is broken or has no image for that hardware.
int FindLastQDXFirmware(const std::string& fileName, uint8_t hardware, std::string_view passPhrase,
                        std::string* why = nullptr);

// SHA-256 of a file as 64 lower-case hex digits; empty when it cannot be read.
std::string Sha256OfFile(const std::string& fileName);

// --- End-of-life file "bom.sha": "major.minor;warning;eol;notice" lines, dates day.month.year.

inline constexpr int kBuiltinWarningYear = 2026, kBuiltinWarningMonth = 2, kBuiltinWarningDay = 2;
inline constexpr int kBuiltinEolYear = 2026, kBuiltinEolMonth = 4, kBuiltinEolDay = 1;

// The last well-formed line for version major.minor fills `out`. False when the file cannot be
// read or has no such line.
bool ReadBomFile(const std::string& fileName, int major, int minor, rBom& out);

struct TEolResult {
    bool ran = false;      // the version takes part (1.60 and later)
    bool fetched = false;  // "bom.sha" was fetched now
    bool hasLine = false;  // the file has a line for this version
    rBom bom;              // that line
    TDateTime warning = 0; // dates in force
    TDateTime eol = 0;
    bool outdated = false;  // today is on or after the warning date
    bool endOfLife = false; // today is on or after the end-of-life date
    bool upgradeAsked = false;
    bool upgradeChosen = false;
    std::string bomPath;
    std::string noticePath; // a notice page that was fetched and shown
};

// --- Settings the checks use.

struct TUpdateSettings {
    std::string UpdatePath;
    std::string Qlr3Firmware = "fw/QLR3.txt";
    std::string QlrFirmware = "fw/QLR.txt";
    std::string Qlr97 = "fw/QLR97.txt";
    bool F97 = false;
    std::string TauPassphrase; // a secret: never shown or logged

    static TUpdateSettings FromIni(const TIniLoad& ini);
};

// The firmware check, support-file fetches and the end-of-life notice.
class TUpdateCheck {
public:
    explicit TUpdateCheck(TUpdateSettings settings, THttpOptions http = {});

    TUpdateText OnText;
    THttpProgress OnProgress;
    // Runs the software-update wizard at the end of a check that asks for it.
    std::function<void()> OnWizard;
    // Shows a fetched notice page (the version window).
    std::function<void(const std::string& path)> OnNotice;
    // A yes/no question (title, text); true for yes.
    std::function<bool(const std::string& title, const std::string& text)> OnAsk;
    TCountry Country = tEurope;

    // The firmware check: logger firmware files in the order QLR3, QLR (and QLR97 with F97),
    // then the adapter file. True when the adapter file could be fetched. Raises EUpdateError
    // for a read-only installation or a firmware folder that cannot be made.
    bool CheckFirmware(bool wizard);

    // Fetches `name` from the server folder into the downloads folder; `path` is the local
    // copy. An existing copy is replaced only by a complete download.
    bool FetchSupportFile(const std::string& name, std::string& path);

    // The end-of-life notice for application version major.minor on day `today`.
    TEolResult EolNotice(int major, int minor, TDateTime today);

    struct TQlrResult {
        std::string name; // the file name fetched ("QLR3.txt")
        RFirmware local;
        RFirmware web;
        bool fetched = false;
        bool upgraded = false;
    };
    const std::vector<TQlrResult>& QlrResults() const { return fQlr; }
    // The adapter firmware for hardware $D1: in the local file before the check, and in the
    // downloaded one (-1 when unknown).
    int AdapterLocalFw() const { return fAdapterLocal; }
    int AdapterWebFw() const { return fAdapterWeb; }
    bool AdapterFetched() const { return fAdapterFetched; }
    bool AdapterUpgraded() const { return fAdapterUpgraded; }
    const RFirmware& LocalVersion() const { return fLocalVersion; }
    const TUpdateSettings& Settings() const { return fSettings; }
    // Why the last download failed or was refused; empty when none did.
    const std::string& LastError() const { return fLastError; }

private:
    void Say(TUpdateView view, const std::string& text) const;
    std::string FileUrl(const std::string& name) const;
    // GET into the scratch file; false (with the reason in the trace) on any failure.
    bool Fetch(const std::string& url, std::string& why);
    void ExamineLocal(const std::string& setting);
    bool FetchQlr(const std::string& setting);
    bool CheckAdapter();
    // Whether `file`, fetched as `name`, has the SHA-256 the update descriptor names for it (as
    // "name" or "fw/name"); true when it names none. The descriptor is read once per check; one
    // that is there but cannot be read or fetched leaves every sum unknown and replaces nothing.
    bool MatchesDescriptorSum(const std::string& name, const std::string& file, std::string& why);

    TUpdateSettings fSettings;
    THttpClient fHttp;
    RFirmware fLocalVersion;
    std::vector<TQlrResult> fQlr;
    int fAdapterLocal = -1;
    int fAdapterWeb = -1;
    bool fAdapterFetched = false;
    bool fAdapterUpgraded = false;
    std::string fLastError;
    bool fDescriptorRead = false;
    std::vector<std::pair<std::string, std::string>> fDescriptorSums; // path, SHA-256
    std::string fDescriptorError;
};

// --- The software updater.
//
// The update descriptor (the file UPDATEPATH names) is text of "key = value" lines:
//   version = 1.62             the version offered, dotted decimal numbers
//   file = <sha256> <path>     a file of that version: its SHA-256 (64 hex digits) and its
//   exec = <sha256> <path>     path below the application folder; "exec" marks an executable
//   notes = <text>             a line of "What's new", any number of them
// Blank lines, lines beginning with "#" or ";", "[section]" lines and unknown keys are ignored.
// A file is fetched from the descriptor's folder + "/" + path. Paths use "/", are relative and
// contain no "." or ".." parts: the server never chooses where outside the folder we write.

struct TUpdateFile {
    std::string path;
    std::string sha256; // lower case
    bool exec = false;
};

struct TUpdateDescriptor {
    std::string version;
    std::vector<TUpdateFile> files;
    std::vector<std::string> notes;
};

// False with the reason (and the line number) in `why` for a malformed descriptor.
bool ParseUpdateDescriptor(std::string_view text, TUpdateDescriptor& out, std::string& why);
// A relative path below the application folder that the updater may write.
bool ValidUpdatePath(std::string_view path);
// Compares dotted decimal versions ("1.62" < "1.100"; missing parts count as 0). False in
// `ok` when either is not such a version.
int CompareVersions(std::string_view a, std::string_view b, bool* ok = nullptr);

// The wizard's texts.
namespace wizard {
inline constexpr std::string_view kIntro =
    "Press start to start checking for available application updates ...";
inline constexpr std::string_view kStart = "Start", kNext = "Next", kExit = "Exit",
                                  kRestart = "Restart", kCancel = "Cancel",
                                  kGetUpdate = "Get update";
inline constexpr std::string_view kFailed = "Failed to download updates";
inline constexpr std::string_view kNewVersionFound = "New version found";
inline constexpr std::string_view kNewVersion = "New version";
inline constexpr std::string_view kActual = "nuvar.exe is actual";
inline constexpr std::string_view kNewVersionAvailable = "New version available.";
inline constexpr std::string_view kCurrentVersion = "Current version";
inline constexpr std::string_view kNoFiles = "No files found for update";
inline constexpr std::string_view kNoUpdate = "no update found on server ...";
inline constexpr std::string_view kNoConnection = "Could not connect to update server or";
inline constexpr std::string_view kWhatsNew = "What's new";
inline constexpr std::string_view kLicense = "License agreement";
inline constexpr std::string_view kAccept = "I accept", kDecline = "I do not accept";
inline constexpr std::string_view kComponents = "Available application components";
inline constexpr std::string_view kDownloading = "Downloading files";
inline constexpr std::string_view kFileProgress = "Current file progress";
inline constexpr std::string_view kTotalProgress = "Total file progress";
inline constexpr std::string_view kCompleted = "Update completed ...";
inline constexpr std::string_view kPressRestart = "Press restart to start the updated application.";
inline constexpr std::string_view kViewInNotepad = "View in Notepad";
} // namespace wizard

enum class TUpdaterState : uint8_t {
    usNotChecked,
    usNoConnection, // descriptor not fetched or not readable
    usActual,
    usNewVersion,
    usNoFiles,
    usFailed, // a download or check failed: nothing was replaced
    usCompleted
};
std::string_view EnumName(TUpdaterState v);

class TUpdater {
public:
    // appFolder: the folder whose files the descriptor lists (default Paths::ExeDir()).
    TUpdater(std::string updatePath, std::string currentVersion, std::string appFolder = {},
             THttpOptions http = {});

    TUpdateText OnText; // uvWizard texts and uvLog lines
    // Progress of file `index` (from 0) of `count`; false cancels.
    std::function<bool(size_t index, size_t count, int64_t received, int64_t total)> OnProgress;

    // Reads the descriptor and compares its version with ours.
    TUpdaterState Check();
    // After a Check that found a new version: fetches every file into the work folder, checks
    // each against its SHA-256 and only then replaces the files of the application folder.
    TUpdaterState Install();

    TUpdaterState State() const { return fState; }
    const TUpdateDescriptor& Descriptor() const { return fDescriptor; }
    const std::string& CurrentVersion() const { return fCurrent; }
    const std::string& AppFolder() const { return fAppFolder; }
    // Why the last step failed; empty after a success.
    const std::string& LastError() const { return fLastError; }
    // Where the files are fetched to before they replace anything.
    std::string WorkFolder() const;

private:
    void Say(TUpdateView view, std::string_view text) const;
    TUpdaterState Fail(TUpdaterState state, std::string_view text, const std::string& why);
    bool Replace(const std::vector<std::string>& staged, std::string& why);

    std::string fUpdatePath;
    std::string fCurrent;
    std::string fAppFolder;
    THttpClient fHttp;
    TUpdaterState fState = TUpdaterState::usNotChecked;
    TUpdateDescriptor fDescriptor;
    std::string fLastError;
};

} // namespace nuvar
